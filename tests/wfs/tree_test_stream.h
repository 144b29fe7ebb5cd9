#pragma once

// Data streams for the B+tree tests: the stream of an inode on a fixture
// volume (read through its direct and indirect runs), and a stream that grows
// by allocating blocks of a mounted volume inside the caller's transaction and
// forgets that growth when the transaction is aborted.

#include "block_cache/block_cache.h"
#include "wfs/format/block_run.h"
#include "wfs/format/inode_record.h"
#include "wfs/tree/tree_stream.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/transaction_observer.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace wfs_test {

class RunStream : public wfs::TreeStream, public wfs::TransactionObserver {
public:
    // A new, empty stream of an inode of `mode` whose record lies at block
    // `inode_block` (only its number is used).
    RunStream(wfs::Volume* volume, int32_t mode, int64_t inode_block)
        : volume_(volume), id_(inode_block)
    {
        memset(&record_, 0, sizeof(record_));
        record_.mode = mode;
        record_.inode_run = volume->BlockToRun(inode_block);
    }

    // The stream of the inode stored at `inode_block`.
    static bool Load(wfs::Volume* volume, int64_t inode_block, RunStream** stream)
    {
        const void* data = fssh::block_cache_get(volume->BlockCache(), inode_block);
        if (data == nullptr)
            return false;
        wfs::wfs_inode record;
        memcpy(&record, data, sizeof(record));
        fssh::block_cache_put(volume->BlockCache(), inode_block);
        auto* loaded = new RunStream(volume, record.mode, inode_block);
        loaded->size_ = record.data.size;
        for (const wfs::block_run& run : record.data.direct) {
            if (!run.IsEmpty())
                loaded->runs_.push_back(run);
        }
        if (!record.data.indirect.IsEmpty())
            loaded->LoadIndirect(record.data.indirect);
        *stream = loaded;
        return true;
    }

    ~RunStream() override = default;

    wfs::Volume* GetVolume() const override { return volume_; }
    fssh::ino_t ID() const override { return id_; }
    int32_t Mode() const override { return record_.mode; }
    int64_t Size() const override { return size_; }
    fssh::status_code BlockAt(int64_t offset, int64_t* block) const override
    {
        int64_t block_index = offset / volume_->BlockSize();
        for (const wfs::block_run& run : runs_) {
            if (block_index < run.length) {
                *block = volume_->RunToBlock(run) + block_index;
                return fssh::FSSH_OK;
            }
            block_index -= run.length;
        }
        return fssh::FSSH_ERROR;
    }
    fssh::status_code SetSize(wfs::Transaction& transaction, int64_t size) override
    {
        if (fail_growth_after_ == 0)
            return fssh::FSSH_NO_SPACE;
        if (fail_growth_after_ > 0)
            fail_growth_after_--;
        Remember(transaction);
        while (MappedBytes() < size) {
            wfs::block_run run;
            int64_t missing = (size - MappedBytes() + volume_->BlockSize() - 1)
                / volume_->BlockSize();
            fssh::status_code status = volume_->Allocator().Allocate(transaction, record_,
                missing, run);
            if (status != fssh::FSSH_OK)
                return status;
            runs_.push_back(run);
        }
        size_ = size;
        return fssh::FSSH_OK;
    }

    // Frees every block of the stream in `transaction`.
    fssh::status_code Remove(wfs::Transaction& transaction)
    {
        Remember(transaction);
        for (const wfs::block_run& run : runs_) {
            fssh::status_code status = volume_->Allocator().Free(transaction, run);
            if (status != fssh::FSSH_OK)
                return status;
        }
        runs_.clear();
        size_ = 0;
        return fssh::FSSH_OK;
    }

    // Gives the inode another mode, as a changed inode record would.
    void SetMode(int32_t mode) { record_.mode = mode; }

    // The next `count` growths succeed, the one after fails (-1: never).
    void FailGrowthAfter(int count) { fail_growth_after_ = count; }

    void OnTransactionDone(bool success) override
    {
        if (!success) {
            runs_ = saved_runs_;
            size_ = saved_size_;
        }
    }
    void OnRemovedFromTransaction() override { in_transaction_ = false; }

private:
    void Remember(wfs::Transaction& transaction)
    {
        if (in_transaction_)
            return;
        saved_runs_ = runs_;
        saved_size_ = size_;
        transaction.AddObserver(this);
        in_transaction_ = true;
    }
    int64_t MappedBytes() const
    {
        int64_t blocks = 0;
        for (const wfs::block_run& run : runs_)
            blocks += run.length;
        return blocks * volume_->BlockSize();
    }
    void LoadIndirect(wfs::block_run indirect)
    {
        int64_t first = volume_->RunToBlock(indirect);
        for (int64_t block = first; block < first + indirect.length; block++) {
            const void* data = fssh::block_cache_get(volume_->BlockCache(), block);
            ASSERT_NE(data, nullptr);
            const auto* runs = static_cast<const wfs::block_run*>(data);
            for (uint32_t i = 0; i < volume_->BlockSize() / sizeof(wfs::block_run); i++) {
                if (!runs[i].IsEmpty())
                    runs_.push_back(runs[i]);
            }
            fssh::block_cache_put(volume_->BlockCache(), block);
        }
    }

    wfs::Volume* volume_;
    fssh::ino_t id_;
    wfs::wfs_inode record_;
    std::vector<wfs::block_run> runs_;
    int64_t size_ = 0;
    std::vector<wfs::block_run> saved_runs_;
    int64_t saved_size_ = 0;
    bool in_transaction_ = false;
    int fail_growth_after_ = -1;
};

}  // namespace wfs_test
