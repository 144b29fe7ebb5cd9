// Cache transactions and sub-transactions: joining blocks to them is done by
// get_writable_cached_block (block_cache.cpp); this file starts, ends, aborts,
// detaches and writes them back.

#include "block_cache/cache_transaction.h"

#include "block_cache/block_cache_internal.h"
#include "block_cache/cache_listener.h"
#include "kernel/atomic.h"
#include "kernel/debug.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace fssh {

namespace {

// Groups a cache's writable blocks into transactions and sub-transactions and carries each one
// through ending, aborting, detaching and write-back. A transaction starts open and is the cache's
// last_transaction; ending it moves its blocks onto its blocks_to_write list, and
// cache_write_back_transactions later writes them and deletes the record. A sub-transaction gives
// each block a parent copy when it starts, so aborting it copies that back and detaching it moves
// the changed blocks into a new open remainder transaction. Each public function holds the cache
// lock for its whole run, and listeners hear the end or abort before any block changes hands.
cache_transaction* create_transaction(block_cache* cache)
{
    cache_transaction* transaction = new (std::nothrow) cache_transaction{};
    if (transaction == nullptr)
        return nullptr;
    // Ids grow with each transaction created, which cache_write_back_transactions relies on when
    // it skips ids above the one it is given.
    transaction->id = atomic_fetch_add32(&cache->next_transaction_id, 1);
    // Blocks are chained through cached_block::link, the same link the unused list uses, so a
    // block owed by an ended transaction is never also on the unused list.
    item_list_init_with_offset(&transaction->blocks_to_write, offsetof(cached_block, link));
    item_list_init_with_offset(&transaction->listeners, offsetof(cache_listener, transaction_link));
    transaction->open = true;
    return transaction;
}

// The transaction with this id; an unknown id ends the process with `message`.
cache_transaction* existing_transaction(block_cache* cache, int32_t id, const char* message)
{
    cache_transaction* transaction = lookup_transaction(cache, id);
    if (transaction == nullptr)
        panic("%s", message);
    return transaction;
}

// The block now owes the device the ended transaction's version.
void queue_for_write_back(cache_transaction* transaction, cached_block* block)
{
    // Once queued, previous_transaction points here until the block's write-back goes through.
    item_list_append(&transaction->blocks_to_write, block);
    block->previous_transaction = transaction;
}

void free_original_copy(cached_block* block)
{
    std::free(block->original_data);
    block->original_data = nullptr;
}

size_t block_size(const block_cache* cache)
{
    return static_cast<size_t>(cache->block_size);
}

// Writes the version each block of the open transaction still owes an older,
// ended transaction, so that afterwards a block owes the device at most this
// transaction's version. Stops at the first failed write.
status_code write_older_versions(block_cache* cache, cache_transaction* transaction)
{
    // Writes go through write_cached_block with delete_written_transaction set, so an older
    // transaction whose last owed block is written here is deleted.
    for (cached_block* block = transaction->first_block; block != nullptr;
         block = block->transaction_link) {
        if (block->previous_transaction == nullptr)
            continue;
        status_code status = write_cached_block(cache, block, true);
        if (status != FSSH_OK)
            return status;
    }
    return FSSH_OK;
}

// Whether cache_transaction_next_block hands out the block. A discarded
// block's content is no longer wanted, whoever asks: logging it would let a
// replay write stale content over the block's new owner.
bool is_listed(const cached_block* block, bool main_part_only)
{
    // A set parent_data means the block was already in the transaction when the sub-transaction
    // began; blocks that joined later have none.
    if ((block->flags & BLOCK_DISCARD) != 0)
        return false;
    return !main_part_only || block->parent_data != nullptr;
}

int32_t transaction_count(block_cache* cache, int32_t id, int32_t cache_transaction::*count)
{
    // An unknown id gives FSSH_INVALID_ARGUMENT in place of a count, so callers must tell the two
    // apart.
    MutexLocker locker(&cache->lock);
    cache_transaction* transaction = lookup_transaction(cache, id);
    return transaction != nullptr ? status_code(transaction->*count) : FSSH_INVALID_ARGUMENT;
}

// Every block of the transaction is unchanged in a new sub-transaction until
// its first write; discarded blocks leave the transaction.
void start_after_walking_every_block(block_cache* cache, cache_transaction* transaction)
{
    cached_block** link = &transaction->first_block;
    while (cached_block* block = *link) {
        // Unlinking through the previous link pointer drops the block from the singly linked list
        // without a second walk.
        if ((block->flags & BLOCK_DISCARD) != 0) {
            *link = block->transaction_link;
            free_discarded_block(cache, block);
            transaction->block_count--;
            continue;
        }
        free_parent_copy(block);
        // Sharing the pointer marks the block as unchanged in the new sub-transaction; the first
        // write makes a separate copy.
        block->parent_data = block->current_data;
        link = &block->transaction_link;
    }
}

// As start_after_walking_every_block, when the previous sub-transaction
// listed every block it changed and discarded none: the others already are
// unchanged.
void start_after_listed_changes(cache_transaction* transaction)
{
    // Only the listed blocks can have a separate parent copy, so the rest already share their
    // current data.
    for (cached_block* block = transaction->sub_changes; block != nullptr;
         block = block->sub_change_link) {
        free_parent_copy(block);
        block->parent_data = block->current_data;
    }
}

}  // namespace

void delete_transaction(block_cache* cache, cache_transaction* transaction)
{
    // Cleared so that cache_start_transaction never reads a freed record.
    if (cache->last_transaction == transaction)
        cache->last_transaction = nullptr;
    release_listeners(transaction);
    delete transaction;
}

int32_t cache_start_transaction(block_cache* cache)
{
    MutexLocker locker(&cache->lock);
    // Only the last transaction can be open, so at most one transaction runs at a time.
    cache_transaction* last = cache->last_transaction;
    if (last != nullptr && last->open)
        panic("last transaction (%d) still open!\n", last->id);

    cache_transaction* transaction = create_transaction(cache);
    if (transaction == nullptr)
        return FSSH_NO_MEMORY;
    cache->last_transaction = transaction;
    (void)hash_insert(cache->transaction_hash, transaction);
    // A failed start returns FSSH_NO_MEMORY through the same int32_t that otherwise carries the
    // id.
    return transaction->id;
}

status_code cache_end_transaction(block_cache* cache, int32_t id,
                                  transaction_notification_hook hook, void* data)
{
    MutexLocker locker(&cache->lock);
    cache_transaction* transaction =
        existing_transaction(cache, id, "cache_end_transaction(): invalid transaction ID\n");

    // When an older version cannot be written the transaction stays open.
    status_code status = write_older_versions(cache, transaction);
    if (status != FSSH_OK)
        return status;

    // Notified before the hook is added, so the hook given here hears only the written event,
    // while earlier listeners not waiting for it leave now.
    notify_listeners(cache, transaction, CACHE_EVENT_ENDED);
    status = add_written_listener(transaction, hook, data);
    if (status != FSSH_OK)
        return status;

    cached_block* next;
    for (cached_block* block = transaction->first_block; block != nullptr; block = next) {
        next = block->transaction_link;
        // A discarded block is not written back, and block_count drops so it counts only blocks
        // the device is owed.
        if ((block->flags & BLOCK_DISCARD) != 0) {
            free_discarded_block(cache, block);
            transaction->block_count--;
            continue;
        }
        // write_older_versions has already cleared every older version, so the original copy is
        // only undo data, and nothing can be undone any more.
        free_original_copy(block);
        free_parent_copy(block);
        queue_for_write_back(transaction, block);
        // The block leaves the running transaction but stays reachable through
        // previous_transaction and the write-back list.
        block->transaction = nullptr;
        block->transaction_link = nullptr;
    }
    // From here block_count counts the blocks still to be written, not the blocks held.
    transaction->first_block = nullptr;
    transaction->open = false;
    return FSSH_OK;
}

status_code cache_abort_transaction(block_cache* cache, int32_t id)
{
    MutexLocker locker(&cache->lock);
    cache_transaction* transaction =
        existing_transaction(cache, id, "cache_abort_transaction(): invalid transaction ID\n");

    notify_listeners(cache, transaction, CACHE_EVENT_ABORTED);

    cached_block* next;
    for (cached_block* block = transaction->first_block; block != nullptr; block = next) {
        next = block->transaction_link;
        // Each block gets back its content from before the transaction; the link was read first
        // because the block may be freed here.
        restore_leaving_block(cache, block);
    }

    (void)hash_remove(cache->transaction_hash, transaction);  // found there above
    delete_transaction(cache, transaction);
    return FSSH_OK;
}

status_code cache_start_sub_transaction(block_cache* cache, int32_t id)
{
    MutexLocker locker(&cache->lock);
    cache_transaction* transaction = lookup_transaction(cache, id);
    if (transaction == nullptr)
        panic("cache_start_sub_transaction(): invalid transaction ID %d\n", id);

    // Listeners that are not waiting for the written event leave at a sub-transaction start just
    // as at an end.
    notify_listeners(cache, transaction, CACHE_EVENT_ENDED);

    // The short path is taken only when the previous sub-transaction recorded every change and
    // discarded nothing; otherwise every block is visited and discarded ones leave.
    if (transaction->has_sub_transaction && transaction->sub_changes_complete)
        start_after_listed_changes(transaction);
    else
        start_after_walking_every_block(cache, transaction);

    transaction->sub_changes = nullptr;
    // Set complete until a discard in this sub-transaction clears it, which forces the full walk
    // next time.
    transaction->sub_changes_complete = true;
    transaction->has_sub_transaction = true;
    // Snapshot of the main part: blocks joining from now on are counted in sub_block_count.
    transaction->main_block_count = transaction->block_count;
    transaction->sub_block_count = 0;
    return FSSH_OK;
}

status_code cache_abort_sub_transaction(block_cache* cache, int32_t id)
{
    MutexLocker locker(&cache->lock);
    cache_transaction* transaction =
        existing_transaction(cache, id, "cache_abort_sub_transaction(): invalid transaction ID\n");
    if (!transaction->has_sub_transaction)
        return FSSH_INVALID_ARGUMENT;

    notify_listeners(cache, transaction, CACHE_EVENT_ABORTED);

    cached_block** link = &transaction->first_block;
    while (cached_block* block = *link) {
        // A null parent copy means the block joined during the sub-transaction, so it is removed
        // from the chain and the count before its content is restored.
        if (block->parent_data == nullptr) {
            // Joined during the failed sub-transaction: it leaves the
            // transaction as it was before.
            *link = block->transaction_link;
            transaction->block_count--;
            restore_leaving_block(cache, block);
            continue;
        }
        // A separate parent copy means the block changed in the sub-transaction; copying it back
        // returns the content the main part left.
        if (block->parent_data != block->current_data) {
            std::memcpy(block->current_data, block->parent_data, block_size(cache));
            std::free(block->parent_data);
        }
        // With no sub-transaction left, no block has a parent copy.
        block->parent_data = nullptr;
        // Discarded blocks were dropped when the sub-transaction started, so any discard flag left
        // was set inside it and is undone too.
        block->flags &= ~BLOCK_DISCARD;
        link = &block->transaction_link;
    }

    // sub_changes_complete keeps its value, but with has_sub_transaction cleared the next start
    // walks every block.
    transaction->has_sub_transaction = false;
    transaction->sub_changes = nullptr;
    transaction->sub_block_count = 0;
    return FSSH_OK;
}

int32_t cache_detach_sub_transaction(block_cache* cache, int32_t id,
                                     transaction_notification_hook hook, void* data)
{
    MutexLocker locker(&cache->lock);
    cache_transaction* transaction =
        existing_transaction(cache, id, "cache_detach_sub_transaction(): invalid transaction ID\n");
    if (!transaction->has_sub_transaction)
        return FSSH_INVALID_ARGUMENT;

    // When an older version cannot be written the transaction stays as it is.
    status_code status = write_older_versions(cache, transaction);
    if (status != FSSH_OK)
        return status;

    // Created before listeners are told or blocks move, so a failed allocation leaves the
    // transaction untouched.
    cache_transaction* remainder = create_transaction(cache);
    if (remainder == nullptr)
        return FSSH_NO_MEMORY;

    notify_listeners(cache, transaction, CACHE_EVENT_ENDED);
    if (add_written_listener(transaction, hook, data) != FSSH_OK) {
        // The remainder is not yet in the hash and has no listeners, so a plain delete is enough.
        delete remainder;
        return FSSH_NO_MEMORY;
    }

    cached_block* last_moved = nullptr;
    cached_block* next;
    for (cached_block* block = transaction->first_block; block != nullptr; block = next) {
        next = block->transaction_link;
        bool in_main_part = block->parent_data != nullptr;
        if ((block->flags & BLOCK_DISCARD) != 0) {
            free_discarded_block(cache, block);
            // A block that joined during the sub-transaction was counted
            // there, not in the main part.
            if (in_main_part)
                transaction->main_block_count--;
            else
                transaction->sub_block_count--;
            continue;
        }

        // The main part is ending, so its undo copy is no longer needed.
        if (block->original_data != nullptr && in_main_part)
            free_original_copy(block);

        block->transaction_link = nullptr;
        // Blocks that joined in the sub-transaction or differ from their parent copy move; blocks
        // untouched in it leave all running transactions.
        if (!in_main_part || block->parent_data != block->current_data) {
            // Changed in the sub-transaction: the remainder holds it, starting
            // from the main part's final content.
            if (last_moved != nullptr)
                last_moved->transaction_link = block;
            else
                remainder->first_block = block;
            last_moved = block;
            block->transaction = remainder;
            // The parent copy, the main part's final content, becomes the remainder's undo data
            // and also the version the main part owes the device.
            if (in_main_part)
                block->original_data = block->parent_data;
        } else {
            block->transaction = nullptr;
        }

        if (in_main_part) {
            // The main part's version is now the original data, or the
            // current data of a block that did not move.
            queue_for_write_back(transaction, block);
            block->parent_data = nullptr;
        }
    }

    // The ended main part keeps main_block_count blocks to write; the remainder holds what the
    // sub-transaction counted.
    remainder->block_count = transaction->sub_block_count;
    transaction->first_block = nullptr;
    transaction->open = false;
    transaction->has_sub_transaction = false;
    transaction->sub_changes = nullptr;
    transaction->block_count = transaction->main_block_count;
    transaction->sub_block_count = 0;

    (void)hash_insert(cache->transaction_hash, remainder);
    // The remainder is open and now the last transaction, so no new transaction can start until it
    // ends.
    cache->last_transaction = remainder;
    return remainder->id;
}

status_code cache_write_back_transactions(block_cache* cache, int32_t id)
{
    MutexLocker locker(&cache->lock);
    status_code result = FSSH_OK;
    hash_iterator iterator;
    hash_open_iterator(cache->transaction_hash, &iterator);
    while (cache_transaction* transaction = static_cast<cache_transaction*>(
               hash_next(cache->transaction_hash, &iterator))) {
        // Open transactions and those newer than id are left for later.
        if (transaction->open || transaction->id > id)
            continue;
        // A transaction with a block that cannot be written stays, still
        // owing its versions; the others go on.
        status_code status = FSSH_OK;
        // Always writes the list's first block; the loop relies on each successful write taking
        // that block off the list and lowering block_count.
        while (transaction->block_count > 0 && status == FSSH_OK) {
            // Deletion is not left to the write because the record must leave the hash through the
            // open iterator.
            status = write_cached_block(cache,
                                        static_cast<cached_block*>(
                                            item_list_next(&transaction->blocks_to_write, nullptr)),
                                        false);
        }
        keep_first_failure(&result, status);
        if (status != FSSH_OK)
            continue;
        // Removing through the iterator keeps the walk valid while the transaction is deleted.
        hash_remove_current(cache->transaction_hash, &iterator);
        delete_transaction(cache, transaction);
    }
    hash_close_iterator(cache->transaction_hash, &iterator, false);
    return result;
}

// Takes the lock and returns FSSH_OK without recording a listener; hooks come only through ending
// or detaching.
status_code cache_register_listener(block_cache* cache, int32_t /*id*/, int32_t /*events*/,
                                    transaction_notification_hook /*hook*/, void* /*data*/)
{
    MutexLocker locker(&cache->lock);
    return FSSH_OK;
}

status_code cache_unregister_listener(block_cache* cache, int32_t /*id*/,
                                      transaction_notification_hook /*hook*/, void* /*data*/)
{
    MutexLocker locker(&cache->lock);
    return FSSH_OK;
}

status_code cache_transaction_next_block(block_cache* cache, int32_t id, bool main_only,
                                         cached_block** cookie, int64_t* number,
                                         const void** data, const void** unchanged_data)
{
    MutexLocker locker(&cache->lock);
    cache_transaction* transaction = lookup_transaction(cache, id);
    if (transaction == nullptr || !transaction->open)
        return FSSH_INVALID_ARGUMENT;

    // The cookie is the block last handed out, so the walk resumes after it; that block must still
    // be in the transaction between calls.
    cached_block* block = *cookie != nullptr ? (*cookie)->transaction_link : transaction->first_block;
    // main_only matters only with a sub-transaction, when it limits the walk to main-part blocks.
    bool main_part_only = main_only && transaction->has_sub_transaction;
    while (block != nullptr && !is_listed(block, main_part_only))
        block = block->transaction_link;
    if (block == nullptr)
        return FSSH_NOT_FOUND;

    if (number != nullptr)
        *number = block->block_number;
    // Without a sub-transaction the main part is the whole transaction.
    if (data != nullptr)
        *data = main_part_only ? block->parent_data : block->current_data;
    // The original copy is the content from before the transaction, or null for a block zeroed
    // without being read.
    if (unchanged_data != nullptr)
        *unchanged_data = block->original_data;
    *cookie = block;
    return FSSH_OK;
}

int32_t cache_transaction_block_count(block_cache* cache, int32_t id)
{
    return transaction_count(cache, id, &cache_transaction::block_count);
}

int32_t cache_transaction_main_count(block_cache* cache, int32_t id)
{
    return transaction_count(cache, id, &cache_transaction::main_block_count);
}

int32_t cache_transaction_sub_count(block_cache* cache, int32_t id)
{
    return transaction_count(cache, id, &cache_transaction::sub_block_count);
}

bool cache_transaction_holds_block(block_cache* cache, int32_t id, int64_t number)
{
    MutexLocker locker(&cache->lock);
    cached_block* block = lookup_cached_block(cache, number);
    // Only the running transaction counts; an ended transaction still writing the block does not.
    return block != nullptr && block->transaction != nullptr && block->transaction->id == id;
}

}  // namespace fssh
