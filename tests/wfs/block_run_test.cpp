/*
 * Tests fix how a block_run is packed into a 64-bit block number and back, and how run arrays
 * stored in a block behave. run_to_block shifts the allocation group left by the group shift and
 * ORs in the start, extending the group's sign; block_to_run splits a block number back into group
 * and start and always gives length 1. RunArrayBlock gives each run-array test a zeroed buffer of
 * one block whose header already holds the capacity for that block size, so only run_count and the
 * runs need to be set.
 */
#include "wfs/format/block_run.h"
#include "wfs/format/run_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using wfs::block_run;

TEST(BlockRun, RunConvertsToBlockAndBack)
{
    block_run run = block_run::Run(1, 5, 3);
    // 1 << 13 is 8192, and OR-ing in start 5 gives 8197; the length 3 plays no part in the block
    // number.
    EXPECT_EQ(wfs::run_to_block(run, 13), (1 << 13) + 5);
    // The way back always yields length 1, so it is compared with Run(1, 5, 1) and not with the
    // original run.
    EXPECT_EQ(wfs::block_to_run((1 << 13) + 5, 13), block_run::Run(1, 5, 1));
}

TEST(BlockRun, GroupAndStartAreCombinedWithOrNotAddition)
{
    // A start with bits above the group shift overlaps the group bits.
    block_run run = block_run::Run(1, 0x2005, 1);
    // Group 1 shifted by 13 is 0x2000, and 0x2005 already has that bit set, so OR gives 0x2005
    // where addition would give 0x4005.
    EXPECT_EQ(wfs::run_to_block(run, 13), 0x2005);
}

TEST(BlockRun, NegativeGroupIsSignExtended)
{
    // A group of -1 shifted by 13 gives -8192, so the group is widened as a signed value before
    // the shift.
    EXPECT_EQ(wfs::run_to_block(block_run::Run(-1, 0, 1), 13), -8192);
    // -2 << 16 is -131072, whose low 16 bits are zero, so OR-ing in 3 just sets them.
    EXPECT_EQ(wfs::run_to_block(block_run::Run(-2, 3, 1), 16), -131072 | 3);
}

TEST(BlockRun, BlockToRunCutsGroupAndStart)
{
    // The value 5 sits above bit 48 and 7 in bits 16 to 47; the test expects a group of 7, so bits
    // beyond the group field are dropped.
    int64_t block = (int64_t{5} << 32 | 7) << 16 | 0x1234;
    block_run run = wfs::block_to_run(block, 16);
    EXPECT_EQ(run.allocation_group, 7);
    EXPECT_EQ(run.start, 0x1234);
    EXPECT_EQ(run.length, 1);
}

TEST(BlockRun, EmptyRunNeedsAllThreeFieldsZero)
{
    EXPECT_TRUE(block_run::Empty().IsEmpty());
    EXPECT_FALSE(block_run::Run(0, 0, 1).IsEmpty());
    EXPECT_FALSE(block_run::Run(0, 1, 0).IsEmpty());
    EXPECT_FALSE(block_run::Run(1, 0, 0).IsEmpty());
}

TEST(BlockRun, BytesAreLittleEndianAtTheirOffsets)
{
    // Each value has distinct bytes, so the expected order shows group in bytes 0-3, start in 4-5
    // and length in 6-7, each least significant byte first.
    block_run run = block_run::Run(0x01020304, 0x0506, 0x0708);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&run);
    const uint8_t expected[] = {4, 3, 2, 1, 6, 5, 8, 7};
    EXPECT_TRUE(std::equal(raw, raw + 8, expected));
}

// Run arrays.

struct RunArrayBlock {
    // The buffer is zero-filled, so run_count starts at 0, which HasValidHeader rejects until a
    // test sets a count.
    explicit RunArrayBlock(uint32_t block_size) : bytes(block_size, 0)
    {
        array()->array_max = wfs::run_array_capacity(block_size);
    }
    wfs::run_array* array() { return reinterpret_cast<wfs::run_array*>(bytes.data()); }
    std::vector<uint8_t> bytes;
};

TEST(RunArray, CapacityIs127ForEverySupportedBlockSize)
{
    for (uint32_t block_size : {1024u, 2048u, 4096u, 8192u})
        EXPECT_EQ(wfs::run_array_capacity(block_size), 127);
    // A 512-byte block holds 63 runs, so the constant 127 holds only for the sizes checked above.
    EXPECT_EQ(wfs::run_array_capacity(512), 63);
}

TEST(RunArray, HeaderValidOnlyBelowCapacityWithMatchingMaximum)
{
    // Per the cases, a header is valid only when run_count lies from 1 to array_max - 1 and
    // array_max equals the capacity for the block size, 127 for 1024.
    const struct {
        int32_t run_count;
        int32_t array_max;
        bool valid;
    } cases[] = {
        {1, 127, true}, {126, 127, true}, {0, 127, false}, {-1, 127, false},
        {127, 127, false}, {5, 126, false}, {5, 128, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh block so no header value carries over from the one before.
        RunArrayBlock block(1024);
        block.array()->run_count = c.run_count;
        block.array()->array_max = c.array_max;
        EXPECT_EQ(block.array()->HasValidHeader(1024), c.valid)
            << c.run_count << " of " << c.array_max;
    }
}

TEST(RunArray, BlockCountSumsTheRunLengths)
{
    RunArrayBlock block(1024);
    wfs::run_array* array = block.array();
    array->run_count = 3;
    array->Runs()[0] = block_run::Run(0, 10, 4);
    array->Runs()[1] = block_run::Run(0, 20, 1);
    array->Runs()[2] = block_run::Run(2, 0, 65535);
    // 4 + 1 + 65535 is 65540, more than a 16-bit length can hold, so BlockCount has to sum in a
    // wider type.
    EXPECT_EQ(array->BlockCount(), 65540);
    // RunAt(1) must read the same slot that Runs()[1] wrote.
    EXPECT_EQ(array->RunAt(1), block_run::Run(0, 20, 1));
}

}  // namespace
