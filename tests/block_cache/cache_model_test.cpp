// A randomized sequence of gets, writes (blocks zeroed without being read
// among them), discards, transactions, sub-transactions, aborts, detaches,
// syncs and write-backs, checked after every step against a simple model of
// what the cache shows, what the device must hold, which blocks a transaction
// lists for its log and which written hooks must have run.

#include "tests/block_cache/cache_on_image.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace fssh::testing_block_cache {
namespace {

// Only blocks below this bound are changed inside transactions; the model records undo data only
// for them, and a plain sync writes them only through the transactions that owe them.
constexpr int64_t kTransactionBlocks = 24;  // blocks 0..23 are changed in transactions
constexpr int64_t kDirectBlocks = 8;        // the next ones only without a transaction
// Blocks from kTransactionBlocks up to kModelBlocks (24 to 31) are written only without a
// transaction, so a full or ranged sync copies their cached version straight to the device.
constexpr int64_t kModelBlocks = kTransactionBlocks + kDirectBlocks;
constexpr int kSteps = 4000;

// Only its address matters: every hook is registered with &model_tag, and the check asserts that
// each recorded call carries that pointer.
int model_tag;

using Versions = std::map<int64_t, uint32_t>;

// Block contents are versions: block n at version v holds pattern(n, v).
struct Model {
    // Per block, the version the device must hold and the version a reader must see; SetUp starts
    // every model block at version 0 in both.
    Versions device;
    Versions cache;
    uint32_t last_version = 0;
    // The cache must hand out transaction ids 1, 2, 3 in order, counting both new transactions and
    // the remainders that detaching creates.
    int32_t next_id = 1;

    int32_t open_id = 0;           // 0: no open transaction
    // Its size must equal the open transaction's block count; discarded blocks stay here until
    // they leave.
    Versions undo;                 // blocks of the open transaction: content before it
    std::set<int64_t> fresh;       // of those, zeroed without being read: nothing to undo to
    std::set<int64_t> discarded;   // of those, marked discarded
    bool has_sub = false;
    std::set<int64_t> main_part;   // blocks held when the sub-transaction started
    Versions sub_undo;             // main-part blocks changed in it: content at its start

    // A std::map ordered by id, so begin() is always the oldest pending transaction; WriteBack
    // relies on that order.
    std::map<int32_t, Versions> pending;  // ended transactions: versions owed to the device
    std::vector<int32_t> written_hooks;   // expected since the last check

    // The ended transaction whose version the block still owes, or 0.
    int32_t owing(int64_t number) const
    {
        // Returns the lowest pending id that still owes the block.
        for (const auto& [id, versions] : pending) {
            if (versions.count(number) != 0)
                return id;
        }
        return 0;
    }

    // A transaction whose last owed block is written is complete and expects its hook; e.g.
    // pending {3: {5: 7}} sets device[5] to 7, erases transaction 3 and expects hook 3.
    void write_owed(int64_t number)
    {
        int32_t id = owing(number);
        if (id == 0)
            return;
        device[number] = pending[id][number];
        pending[id].erase(number);
        if (pending[id].empty()) {
            pending.erase(id);
            written_hooks.push_back(id);
        }
    }

    // Writes every version the transaction owes at once and expects its hook.
    void write_transaction(int32_t id)
    {
        for (const auto& [number, version] : pending[id])
            device[number] = version;
        pending.erase(id);
        written_hooks.push_back(id);
    }

    // Only the first change of a block in a transaction records its earlier content, and only then
    // does a zeroed uncached block count as fresh; changing a discarded block takes it back.
    void change(int64_t number, uint32_t version, bool zeroed_uncached)
    {
        if (open_id != 0 && number < kTransactionBlocks) {
            discarded.erase(number);
            if (undo.count(number) == 0) {
                undo[number] = cache[number];
                if (zeroed_uncached)
                    fresh.insert(number);
            }
            // A main-part block changed for the first time in the sub-transaction keeps its
            // main-part content here, so a sub-transaction abort can restore it.
            if (has_sub && main_part.count(number) != 0 && sub_undo.count(number) == 0)
                sub_undo[number] = cache[number];
        }
        cache[number] = version;
    }

    // Blocks that joined during the sub-transaction plus main-part blocks changed in it; e.g. undo
    // {1,2,3}, main_part {1,2}, sub_undo {2} gives 3 - 2 + 1 = 2.
    int32_t sub_count() const
    {
        return static_cast<int32_t>(undo.size() - main_part.size() + sub_undo.size());
    }

    // The main part's content of a block.
    uint32_t main_version(int64_t number) const
    {
        // A main-part block untouched in the sub-transaction still shows its main-part content in
        // the cache.
        auto changed = sub_undo.find(number);
        return changed != sub_undo.end() ? changed->second : cache.at(number);
    }

    void end_open(const Versions& versions_to_write)
    {
        // A transaction with nothing left to write never becomes pending, so no hook is expected
        // for it.
        if (!versions_to_write.empty())
            pending[open_id] = versions_to_write;
    }

    // The block leaves the cache: readers see the device again.
    void drop(int64_t number) { cache[number] = device[number]; }

    // A block that leaves the open transaction undone.
    void undo_change(int64_t number)
    {
        // A fresh block had no earlier content to return to, so it leaves the cache and readers
        // see the device again.
        if (fresh.count(number) != 0)
            drop(number);
        else
            cache[number] = undo[number];
    }

    // The block leaves the open transaction's records.
    void forget(int64_t number)
    {
        undo.erase(number);
        fresh.erase(number);
        discarded.erase(number);
        main_part.erase(number);
    }

    // Such blocks may not be discarded, so Discard skips them.
    bool changed_in_sub_transaction(int64_t number) const
    {
        return has_sub && main_part.count(number) != 0 && sub_undo.count(number) != 0;
    }
};

// Drives the real cache and the Model side by side with a seeded generator and compares the device
// image, cached contents, transaction counts, block lists and hook calls after each step.
class CacheModel : public CacheOnImage {
protected:
    // Versions are compared many times; each pattern is made once.
    const Bytes& Content(int64_t number, uint32_t version)
    {
        // Patterns are cached per (block, version); std::map keeps returned references valid as
        // more entries are added.
        auto [entry, made] = contents_.try_emplace({number, version});
        if (made)
            entry->second = pattern(number, version, kBlockSize);
        return entry->second;
    }

    void SetUp() override
    {
        CacheOnImage::SetUp();
        for (int64_t number = 0; number < kModelBlocks; number++)
            model_.device[number] = model_.cache[number] = 0;
    }

    // AnyBlock returns a uniform value in 0..limit-1 and is also used for small random choices;
    // Chance returns true with the given percent probability.
    int64_t AnyBlock(int64_t limit) { return std::uniform_int_distribution<int64_t>(0, limit - 1)(random_); }
    bool Chance(int percent) { return std::uniform_int_distribution<int>(1, 100)(random_) <= percent; }

    void Write(int64_t number, int32_t id)
    {
        // Each write takes a new version, so every content written anywhere is distinct and a
        // stale block cannot match by accident.
        uint32_t version = ++model_.last_version;
        const Bytes& bytes = Content(number, version);
        int how = static_cast<int>(AnyBlock(3));
        // Must be decided before the get, which caches the block; only a zeroing get of an
        // uncached block leaves nothing to undo to.
        bool zeroed_uncached = how == 1 && !IsCached(number);
        void* data = nullptr;
        if (how == 0) {
            ASSERT_EQ(block_cache_get_writable_etc(cache_, number, id, &data), FSSH_OK);
        } else if (how == 1) {
            data = block_cache_get_zeroed(cache_, number, id);
        } else {
            data = const_cast<void*>(block_cache_get(cache_, number));
            ASSERT_EQ(block_cache_mark_writable(cache_, number, id), FSSH_OK);
        }
        ASSERT_NE(data, nullptr);
        // The whole block is overwritten, so which of the three routes was taken never shows in
        // the content.
        std::memcpy(data, bytes.data(), bytes.size());
        block_cache_put(cache_, number);
        model_.change(number, version, zeroed_uncached);
    }

    void Start()
    {
        // With no transaction open a new one starts; otherwise a (new) sub-transaction starts in
        // the open one.
        if (model_.open_id == 0) {
            int32_t id = cache_start_transaction(cache_);
            ASSERT_EQ(id, model_.next_id++);
            model_.open_id = id;
            model_.undo.clear();
            model_.fresh.clear();
            model_.discarded.clear();
            model_.has_sub = false;
            return;
        }
        ASSERT_EQ(cache_start_sub_transaction(cache_, model_.open_id), FSSH_OK);
        // Blocks discarded in the transaction leave the cache and the transaction when a
        // sub-transaction starts; iterating over a copy is needed because forget erases from
        // discarded.
        for (int64_t number : std::set<int64_t>(model_.discarded)) {
            model_.drop(number);
            model_.forget(number);
        }
        model_.has_sub = true;
        model_.main_part.clear();
        // The main part is every block the transaction holds at this moment.
        for (const auto& [number, version] : model_.undo)
            model_.main_part.insert(number);
        model_.sub_undo.clear();
    }

    void End()
    {
        ASSERT_EQ(cache_end_transaction(cache_, model_.open_id, record_hook, &model_tag), FSSH_OK);
        Versions versions;
        // Each block first pays what it owes an older transaction; discarded ones then leave the
        // cache and the rest become versions this transaction owes.
        for (const auto& [number, version] : model_.undo) {
            model_.write_owed(number);
            if (model_.discarded.count(number) != 0)
                model_.drop(number);
            else
                versions[number] = model_.cache[number];
        }
        model_.end_open(versions);
        model_.open_id = 0;
    }

    void Abort()
    {
        // Pending transactions are untouched: versions a block owed an older transaction are still
        // owed after the abort.
        ASSERT_EQ(cache_abort_transaction(cache_, model_.open_id), FSSH_OK);
        for (const auto& [number, version] : model_.undo)
            model_.undo_change(number);
        model_.open_id = 0;
    }

    void AbortSub()
    {
        ASSERT_EQ(cache_abort_sub_transaction(cache_, model_.open_id), FSSH_OK);
        // Blocks that joined during the sub-transaction leave the transaction.
        Versions joined;
        // Collected into a copy first because forget erases from undo.
        for (const auto& [number, version] : model_.undo) {
            if (model_.main_part.count(number) == 0)
                joined[number] = version;
        }
        for (const auto& [number, version] : joined) {
            model_.undo_change(number);
            model_.forget(number);
        }
        // Main-part blocks changed in the sub-transaction get their main-part content back.
        for (const auto& [number, version] : model_.sub_undo)
            model_.cache[number] = version;
        // Discards made during the sub-transaction are undone too; blocks discarded earlier
        // already left at its start.
        model_.discarded.clear();
        model_.has_sub = false;
        model_.main_part.clear();
        model_.sub_undo.clear();
    }

    void Detach()
    {
        // The main part ends and becomes pending under the old id, while the sub-transaction's
        // changes continue as a new transaction whose id is returned.
        int32_t remainder =
            cache_detach_sub_transaction(cache_, model_.open_id, record_hook, &model_tag);
        ASSERT_EQ(remainder, model_.next_id++);
        Versions main_versions;
        Versions remainder_undo;
        std::set<int64_t> remainder_fresh;
        for (const auto& [number, version] : model_.undo) {
            model_.write_owed(number);
            if (model_.discarded.count(number) != 0) {
                model_.drop(number);
                continue;
            }
            bool in_main_part = model_.main_part.count(number) != 0;
            if (in_main_part)
                main_versions[number] = model_.main_version(number);
            // In the remainder, blocks that joined during the sub-transaction keep their
            // pre-transaction content as undo data, and main-part blocks changed in it undo to
            // their main-part content; unchanged main-part blocks leave the open transaction.
            if (!in_main_part) {
                remainder_undo[number] = version;
                if (model_.fresh.count(number) != 0)
                    remainder_fresh.insert(number);
            } else if (model_.sub_undo.count(number) != 0) {
                remainder_undo[number] = model_.sub_undo[number];
            }
        }
        // Must run before open_id is reassigned, since end_open files the versions under the
        // current open id.
        model_.end_open(main_versions);
        model_.open_id = remainder;
        model_.undo = remainder_undo;
        model_.fresh = remainder_fresh;
        model_.discarded.clear();
        model_.has_sub = false;
    }

    // Discards a block: what it owes an older transaction is written first;
    // outside the open transaction it leaves the cache at once, inside it is
    // marked and leaves when the transaction ends or starts a sub-transaction.
    void Discard()
    {
        int64_t number = AnyBlock(kModelBlocks);
        // A block counts as part of the open transaction only if it has joined it.
        bool in_transaction = model_.open_id != 0 && model_.undo.count(number) != 0;
        // Discarding a block changed in the running sub-transaction is misuse.
        if (in_transaction && model_.changed_in_sub_transaction(number))
            return;
        block_cache_discard(cache_, number, 1);
        // Discarding first writes what the block owes an older transaction, so that version still
        // reaches the device.
        model_.write_owed(number);
        if (in_transaction)
            model_.discarded.insert(number);
        else
            model_.drop(number);
    }

    void Sync()
    {
        ASSERT_EQ(block_cache_sync(cache_), FSSH_OK);
        // A full sync completes every pending transaction; blocks of the open transaction stay off
        // the device.
        while (!model_.pending.empty())
            model_.write_transaction(model_.pending.begin()->first);
        for (int64_t number = kTransactionBlocks; number < kModelBlocks; number++)
            model_.device[number] = model_.cache[number];
    }

    void SyncRange()
    {
        int64_t first = AnyBlock(kModelBlocks);
        int64_t count = 1 + AnyBlock(8);
        ASSERT_EQ(block_cache_sync_etc(cache_, first, count), FSSH_OK);
        // The range may run past the model's blocks, so the loop stops at kModelBlocks.
        for (int64_t number = first; number < std::min(first + count, kModelBlocks); number++) {
            model_.write_owed(number);
            if (number >= kTransactionBlocks)
                model_.device[number] = model_.cache[number];
        }
    }

    void WriteBack()
    {
        if (model_.pending.empty())
            return;
        // Up to a pending transaction, or up to the open one.
        auto chosen = model_.pending.begin();
        std::advance(chosen, AnyBlock(static_cast<int64_t>(model_.pending.size())));
        // The open transaction's id is higher than every pending one, so writing back up to it
        // completes all pending transactions.
        int32_t id = model_.open_id != 0 && Chance(30) ? model_.open_id : chosen->first;
        ASSERT_EQ(cache_write_back_transactions(cache_, id), FSSH_OK);
        // Every pending transaction with an id up to the chosen one is written, oldest first.
        while (!model_.pending.empty() && model_.pending.begin()->first <= id)
            model_.write_transaction(model_.pending.begin()->first);
    }

    void Step()
    {
        // Odds per step: 8% read check, 46% write (a tenth of them outside transactions), 9%
        // start, 6% end, 6% abort, 4% detach, 11% discard, 2% sync, 4% ranged sync, 4% write-back.
        int choice = static_cast<int>(AnyBlock(100));
        if (choice < 8) {
            int64_t number = AnyBlock(kModelBlocks);
            EXPECT_TRUE(same_bytes(CachedContent(number), Content(number, model_.cache[number])))
                << number;
        } else if (choice < 54) {
            if (Chance(10)) {
                Write(kTransactionBlocks + AnyBlock(kDirectBlocks), NO_TRANSACTION);
                return;
            }
            // A transactional write opens a transaction first if none is open.
            if (model_.open_id == 0)
                Start();
            Write(AnyBlock(kTransactionBlocks), model_.open_id);
        } else if (choice < 63) {
            Start();
        } else if (choice < 69) {
            if (model_.open_id != 0)
                End();
        } else if (choice < 75) {
            // With a sub-transaction running, 70% of aborts undo only the sub-transaction.
            if (model_.open_id != 0 && model_.has_sub && Chance(70))
                AbortSub();
            else if (model_.open_id != 0)
                Abort();
        } else if (choice < 79) {
            if (model_.open_id != 0 && model_.has_sub)
                Detach();
        } else if (choice < 90) {
            Discard();
        } else if (choice < 92) {
            Sync();
        } else if (choice < 96) {
            SyncRange();
        } else {
            WriteBack();
        }
    }

    void CheckAgainstModel(int step)
    {
        // Reads the image through host_fd_, bypassing the cache, to see exactly what reached the
        // device.
        Bytes device(kModelBlocks * kBlockSize);
        ASSERT_EQ(pread(host_fd_, device.data(), device.size(), 0),
                  static_cast<ssize_t>(device.size()));
        for (int64_t number = 0; number < kModelBlocks; number++) {
            Bytes block(device.begin() + number * kBlockSize,
                        device.begin() + (number + 1) * kBlockSize);
            ASSERT_TRUE(same_bytes(block, Content(number, model_.device[number])))
                << "device block " << number << " after step " << step;
            // A block that is not cached stays so: a reader would get the
            // device's content, and a later zeroing finds it uncached.
            if (!IsCached(number)) {
                ASSERT_EQ(model_.cache[number], model_.device[number])
                    << "uncached block " << number << " after step " << step;
                continue;
            }
            ASSERT_TRUE(same_bytes(CachedContent(number), Content(number, model_.cache[number])))
                << "cached block " << number << " after step " << step;
        }

        std::vector<int32_t> called;
        for (const HookCall& call : hook_calls()) {
            ASSERT_EQ(call.event, CACHE_EVENT_WRITTEN);
            ASSERT_EQ(call.data, &model_tag);
            called.push_back(call.transaction_id);
        }
        // Hooks are compared as sorted lists, so only which transactions completed is checked, not
        // their order; both lists are cleared for the next step.
        std::sort(called.begin(), called.end());
        std::sort(model_.written_hooks.begin(), model_.written_hooks.end());
        ASSERT_EQ(called, model_.written_hooks) << "after step " << step;
        hook_calls().clear();
        model_.written_hooks.clear();

        if (model_.open_id == 0)
            return;
        int32_t id = model_.open_id;
        // Discarded blocks still count here even though the block list leaves them out.
        ASSERT_EQ(cache_transaction_block_count(cache_, id), static_cast<int32_t>(model_.undo.size()));
        if (model_.has_sub) {
            ASSERT_EQ(cache_transaction_main_count(cache_, id),
                      static_cast<int32_t>(model_.main_part.size()));
            ASSERT_EQ(cache_transaction_sub_count(cache_, id), model_.sub_count());
        }
        CheckBlockList(id, false);
        if (model_.has_sub)
            CheckBlockList(id, true);
    }

    // The listed blocks, their content and their content before the
    // transaction match the model.
    void CheckBlockList(int32_t id, bool main_only)
    {
        std::set<int64_t> listed;
        cached_block* cookie = nullptr;
        int64_t number;
        const void* data;
        const void* unchanged;
        // Iterates with the cookie until the call stops returning FSSH_OK; with main_only set, the
        // data must be the block's main-part content.
        while (cache_transaction_next_block(cache_, id, main_only, &cookie, &number, &data, &unchanged)
               == FSSH_OK) {
            listed.insert(number);
            uint32_t version = main_only ? model_.main_version(number) : model_.cache[number];
            ASSERT_TRUE(same_bytes(bytes_of(data, kBlockSize), Content(number, version))) << number;
            // A fresh block has no content from before the transaction, so the cache must report
            // none.
            if (model_.fresh.count(number) != 0) {
                ASSERT_EQ(unchanged, nullptr) << number;
                continue;
            }
            ASSERT_TRUE(same_bytes(bytes_of(unchanged, kBlockSize), Content(number, model_.undo[number])))
                << number;
        }
        // Discarded blocks are never listed.
        std::set<int64_t> expected;
        for (const auto& [block, version] : model_.undo) {
            if ((!main_only || model_.main_part.count(block) != 0)
                && model_.discarded.count(block) == 0)
                expected.insert(block);
        }
        ASSERT_EQ(listed, expected) << (main_only ? "main part" : "all blocks");
    }

    // A fixed seed makes every run follow the same sequence, so a failure at a given step repeats.
    std::mt19937 random_{19700101};
    Model model_;
    std::map<std::pair<int64_t, uint32_t>, Bytes> contents_;
};

TEST_F(CacheModel, RandomOperationsMatchTheModelAfterEveryStep)
{
    CheckAgainstModel(0);
    for (int step = 1; step <= kSteps; step++) {
        Step();
        CheckAgainstModel(step);
        // Stops at the first mismatch, since every later step would be compared against a model
        // that has already diverged.
        if (HasFatalFailure() || HasFailure())
            return;
    }
    // Ending any open transaction and syncing must leave the device with every block's final
    // version.
    if (model_.open_id != 0)
        End();
    Sync();
    CheckAgainstModel(kSteps + 1);
}

}  // namespace
}  // namespace fssh::testing_block_cache
