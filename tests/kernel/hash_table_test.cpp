/*
 * Tests an intrusive chained hash table in which each element carries its own link field, whose
 * offset is passed to hash_init along with compare and hash callbacks. The fixture parameter is
 * that offset, so every test runs once with the link at the start of element and once further in.
 * The hash callback is the key modulo the bucket count, so each test can predict which chain an
 * element joins. The expected results show that inserts go to the head of a chain and that
 * iteration walks buckets upward from 0. Elements live in vectors owned by each test, which must
 * not resize them while the table holds their addresses.
 */
#include "kernel/hash_table.h"

#include "tests/kernel/kernel_test_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace fssh {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Eq;
using testing::ExitedWithCode;
using testing::UnorderedElementsAreArray;

// An element with two link fields, so that the table can be tried with its
// link first (as the block cache and the module registry use it) and further in.
struct element {
    element* front_link;
    uint32_t key;
    int id;
    element* inner_link;
};

// Only equality matters: 0 means a match, and any other value means no match, with no ordering
// implied.
int compare_key(void* item, const void* key)
{
    return static_cast<element*>(item)->key == *static_cast<const uint32_t*>(key) ? 0 : 1;
}

// The bucket is the key modulo the range, so tests choose which elements
// share a bucket.
uint32_t hash_key(void* item, const void* key, uint32_t range)
{
    // Called either with an item or, when item is null, with a bare key, and both give the same
    // bucket; for example, key 5 in 4 buckets gives bucket 1.
    uint32_t value = item != nullptr ? static_cast<element*>(item)->key
                                     : *static_cast<const uint32_t*>(key);
    return value % range;
}

// Ids are positions in the key list, so elements[i].id == i, and both links start null.
std::vector<element> make_elements(const std::vector<uint32_t>& keys)
{
    std::vector<element> elements;
    for (size_t i = 0; i < keys.size(); i++)
        elements.push_back(element{nullptr, keys[i], static_cast<int>(i), nullptr});
    return elements;
}

class HashTable : public testing::TestWithParam<int32_t> {
protected:
    // The table is kept in table_ so that TearDown frees it, and EXPECT_NE is used because
    // ASSERT_* cannot appear in a function that returns a value.
    hash_table* create(uint32_t buckets)
    {
        table_ = hash_init(buckets, GetParam(), compare_key, hash_key);
        EXPECT_NE(table_, nullptr);
        return table_;
    }
    // A failed ASSERT here returns only from this helper, not from the calling test.
    void insert_all(std::vector<element>& elements)
    {
        for (element& e : elements)
            ASSERT_EQ(hash_insert(table_, &e), FSSH_OK);
    }
    // Collects ids in iteration order with a caller-supplied iterator, closed with false; the
    // iterator allocated by hash_open_iterator(table_, nullptr) is closed with true instead.
    std::vector<int> iterate()
    {
        std::vector<int> ids;
        hash_iterator iterator;
        hash_open_iterator(table_, &iterator);
        while (void* item = hash_next(table_, &iterator))
            ids.push_back(static_cast<element*>(item)->id);
        hash_close_iterator(table_, &iterator, false);
        return ids;
    }
    // RemovalDuringIterationMatchesAModel uses a local table and never sets table_, so this also
    // expects FSSH_OK for a null table.
    void TearDown() override { EXPECT_EQ(FSSH_OK, hash_free_table(table_)); }

    hash_table* table_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(LinkOffsets, HashTable,
                         testing::Values(static_cast<int32_t>(offsetof(element, front_link)),
                                         static_cast<int32_t>(offsetof(element, inner_link))));

// Keys 1, 5, 2 and 5 modulo 4 give buckets 1, 1, 2 and 1, so looking up key 5 reaching id 3 before
// id 1 shows that newer elements sit ahead in a chain.
TEST_P(HashTable, LookupFindsTheNewestMatchFirst)
{
    create(4);
    // Ids 0, 1 and 3 share bucket 1; ids 1 and 3 have the same key.
    std::vector<element> elements = make_elements({1, 5, 2, 5});
    insert_all(elements);
    EXPECT_EQ(hash_count(table_), 4u);

    uint32_t key = 5;
    EXPECT_EQ(hash_lookup(table_, &key), &elements[3]);
    key = 1;
    EXPECT_EQ(hash_lookup(table_, &key), &elements[0]);
    key = 9;
    EXPECT_EQ(hash_lookup(table_, &key), nullptr);

    // Removing the newer key-5 element uncovers the older one behind it, while the key-1 element
    // in the same chain stays reachable.
    EXPECT_EQ(hash_remove(table_, &elements[3]), FSSH_OK);
    key = 5;
    EXPECT_EQ(hash_lookup(table_, &key), &elements[1]);
    key = 1;
    EXPECT_EQ(hash_lookup(table_, &key), &elements[0]);
    EXPECT_EQ(hash_count(table_), 3u);
}

TEST_P(HashTable, RemoveFindsElementsByIdentity)
{
    create(4);
    std::vector<element> elements = make_elements({1, 5, 9});
    insert_all(elements);
    // The twin has the same key as elements[1] but another address, so finding it fails, which
    // shows that lookup and removal here match by pointer and not by key.
    element twin{nullptr, 5, 99, nullptr};

    EXPECT_EQ(hash_find_element(table_, &twin), nullptr);
    EXPECT_EQ(hash_remove(table_, &twin), FSSH_ERROR);
    EXPECT_EQ(hash_count(table_), 3u);

    // The middle, the newest and the oldest of one chain.
    for (int id : {1, 2, 0}) {
        EXPECT_EQ(hash_find_element(table_, &elements[id]), &elements[id]);
        EXPECT_EQ(hash_remove(table_, &elements[id]), FSSH_OK);
        EXPECT_EQ(hash_find_element(table_, &elements[id]), nullptr);
        // A second removal of the same element reports FSSH_ERROR and leaves the count unchanged.
        EXPECT_EQ(hash_remove(table_, &elements[id]), FSSH_ERROR);
    }
    EXPECT_EQ(hash_count(table_), 0u);
    EXPECT_THAT(iterate(), ElementsAre());
}

TEST_P(HashTable, IteratesBucketsInOrderNewestFirst)
{
    create(3);
    std::vector<element> elements = make_elements({4, 2, 3, 7, 6, 1});
    insert_all(elements);
    // Bucket 0: ids 4, 2; bucket 1: ids 5, 3, 0; bucket 2: id 1.
    EXPECT_THAT(iterate(), ElementsAre(4, 2, 5, 3, 0, 1));
}

TEST_P(HashTable, NextKeepsReturningNullAfterTheEnd)
{
    create(4);
    std::vector<element> elements = make_elements({1});
    insert_all(elements);
    // Passing nullptr makes hash_open_iterator supply the iterator itself.
    hash_iterator* iterator = hash_open_iterator(table_, nullptr);
    ASSERT_NE(iterator, nullptr);
    EXPECT_EQ(iterator->current, nullptr);
    EXPECT_EQ(iterator->bucket, 0xFFFFFFFFu);
    EXPECT_EQ(hash_next(table_, iterator), &elements[0]);
    EXPECT_EQ(hash_next(table_, iterator), nullptr);
    EXPECT_EQ(hash_next(table_, iterator), nullptr);
    // Rewinding restarts iteration from the first element even after the end was reached.
    hash_rewind_iterator(table_, iterator);
    EXPECT_EQ(hash_next(table_, iterator), &elements[0]);
    hash_close_iterator(table_, iterator, true);
}

TEST_P(HashTable, RemovingEveryOtherElementWhileIteratingVisitsEachOnce)
{
    create(3);
    std::vector<element> elements = make_elements({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    insert_all(elements);
    std::vector<int> visited;
    std::vector<int> kept;
    hash_iterator iterator;
    hash_open_iterator(table_, &iterator);
    bool remove = true;
    while (void* item = hash_next(table_, &iterator)) {
        int id = static_cast<element*>(item)->id;
        visited.push_back(id);
        if (remove)
            hash_remove_current(table_, &iterator);
        else
            kept.push_back(id);
        remove = !remove;
    }
    // Buckets 0, 1 and 2 hold 9,6,3,0, then 10,7,4,1, then 8,5,2. The remove/keep toggle carries
    // across bucket boundaries, so 9, 3, 10, 4, 8 and 2 are removed.
    EXPECT_THAT(visited, ElementsAre(9, 6, 3, 0, 10, 7, 4, 1, 8, 5, 2));
    EXPECT_THAT(kept, ElementsAre(6, 0, 7, 1, 5));
    EXPECT_EQ(hash_count(table_), kept.size());
    EXPECT_THAT(iterate(), ElementsAreArray(kept));
}

TEST_P(HashTable, RemovingEveryElementWhileIteratingEmptiesTheTable)
{
    create(2);
    std::vector<element> elements = make_elements({0, 1, 2, 3, 4});
    insert_all(elements);
    std::vector<int> visited;
    hash_iterator iterator;
    hash_open_iterator(table_, &iterator);
    while (void* item = hash_next(table_, &iterator)) {
        visited.push_back(static_cast<element*>(item)->id);
        hash_remove_current(table_, &iterator);
    }
    // With 2 buckets, bucket 0 is 4,2,0 and bucket 1 is 3,1, which includes the removal of the
    // last element of each chain.
    EXPECT_THAT(visited, ElementsAre(4, 2, 0, 3, 1));
    EXPECT_EQ(hash_count(table_), 0u);
    EXPECT_THAT(iterate(), ElementsAre());
}

// Random tables and random removal decisions, checked against a model of
// the chains: each bucket lists its elements newest first.
TEST_P(HashTable, RemovalDuringIterationMatchesAModel)
{
    // A fixed seed makes every round reproducible, and SCOPED_TRACE names the failing round.
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        // Between 1 and 8 buckets and up to 39 elements, so a table may be empty; keys below 24
        // force duplicate keys and shared chains.
        uint32_t buckets = 1 + random() % 8;
        size_t count = random() % 40;
        std::vector<uint32_t> keys;
        for (size_t i = 0; i < count; i++)
            keys.push_back(random() % 24);
        std::vector<element> elements = make_elements(keys);
        hash_table* table = hash_init(buckets, GetParam(), compare_key, hash_key);
        ASSERT_NE(table, nullptr);
        std::vector<std::vector<int>> model(buckets);
        for (element& e : elements) {
            EXPECT_EQ(FSSH_OK, hash_insert(table, &e));
            // Inserting at the front of the model chain mirrors how the table places new elements
            // at the head.
            model[e.key % buckets].insert(model[e.key % buckets].begin(), e.id);
        }
        std::vector<int> expected_order;
        for (const std::vector<int>& chain : model)
            expected_order.insert(expected_order.end(), chain.begin(), chain.end());

        // The range 0 to 100 includes keeping everything (0) and removing everything (100, since
        // random() % 100 is always below it).
        int removal_percent = static_cast<int>(random() % 101);
        std::vector<int> visited;
        std::vector<int> kept;
        hash_iterator iterator;
        hash_open_iterator(table, &iterator);
        while (void* item = hash_next(table, &iterator)) {
            int id = static_cast<element*>(item)->id;
            visited.push_back(id);
            if (static_cast<int>(random() % 100) < removal_percent) {
                hash_remove_current(table, &iterator);
            } else {
                kept.push_back(id);
            }
        }
        // Once the end is reached, a further hash_next still yields null.
        EXPECT_EQ(hash_next(table, &iterator), nullptr);
        EXPECT_EQ(visited, expected_order);
        EXPECT_EQ(hash_count(table), kept.size());

        std::vector<int> remaining;
        hash_open_iterator(table, &iterator);
        while (void* item = hash_next(table, &iterator))
            remaining.push_back(static_cast<element*>(item)->id);
        EXPECT_EQ(remaining, kept);
        // Checks every element: kept ones must still be found and removed ones must not.
        for (element& e : elements) {
            bool is_kept = std::find(kept.begin(), kept.end(), e.id) != kept.end();
            EXPECT_EQ(hash_find_element(table, &e) != nullptr, is_kept) << "id " << e.id;
        }
        EXPECT_EQ(FSSH_OK, hash_free_table(table));
    }
}

// Keys 2, 0, 4 and 3 give buckets 2, 0, 0 and 3. Elements come out newest first within a bucket,
// and the cookie holds the bucket each one came from: ids 2 and 1 from bucket 0, id 0 from bucket
// 2 and id 3 from bucket 3.
TEST_P(HashTable, TakeFirstDrainsBucketByBucket)
{
    create(4);
    std::vector<element> elements = make_elements({2, 0, 4, 3});
    insert_all(elements);
    uint32_t cookie = 0;
    std::vector<std::pair<int, uint32_t>> taken;
    while (void* item = hash_take_first(table_, &cookie))
        taken.emplace_back(static_cast<element*>(item)->id, cookie);
    EXPECT_THAT(taken, ElementsAre(std::pair(2, 0u), std::pair(1, 0u), std::pair(0, 2u),
                                   std::pair(3, 3u)));
    EXPECT_EQ(hash_count(table_), 0u);
    EXPECT_EQ(hash_take_first(table_, &cookie), nullptr);
    cookie = 0;
    EXPECT_EQ(hash_take_first(table_, &cookie), nullptr);
    // A null cookie is accepted and still finds nothing in the empty table.
    EXPECT_EQ(hash_take_first(table_, nullptr), nullptr);
}

// Keys 1, 3 and 2 give buckets 1, 3 and 2. Starting at cookie 2 takes ids 2 and 1 and then stops
// without wrapping around, so id 0 in bucket 1 is left. A cookie equal to the bucket count finds
// nothing, and a null cookie scans from the start and reaches bucket 1.
TEST_P(HashTable, TakeFirstStartsAtTheCookiesBucket)
{
    create(4);
    std::vector<element> elements = make_elements({1, 3, 2});
    insert_all(elements);
    uint32_t cookie = 2;
    EXPECT_EQ(hash_take_first(table_, &cookie), &elements[2]);
    EXPECT_EQ(hash_take_first(table_, &cookie), &elements[1]);
    EXPECT_EQ(cookie, 3u);
    EXPECT_EQ(hash_take_first(table_, &cookie), nullptr);
    cookie = 4;
    EXPECT_EQ(hash_take_first(table_, &cookie), nullptr);
    EXPECT_EQ(hash_take_first(table_, nullptr), &elements[0]);
    EXPECT_EQ(hash_count(table_), 0u);
}

// One bucket holds chain 1,0. The panic must happen before the first hash_next, after the current
// element was already removed, and after the end was reached. EXPECT_EXIT runs each call in a
// child process, so the table seen here is unchanged by it.
TEST_P(HashTable, RemoveCurrentWithoutACurrentElementPanics)
{
    create(1);
    std::vector<element> elements = make_elements({1, 2});
    insert_all(elements);
    hash_iterator iterator;
    hash_open_iterator(table_, &iterator);
    const std::string message = "hash_remove_current() called too early.";
    EXPECT_EXIT(hash_remove_current(table_, &iterator), ExitedWithCode(test::PANIC_STATUS),
                Eq(message));

    hash_next(table_, &iterator);
    hash_next(table_, &iterator);
    // This removes id 0, the second element returned, which leaves a count of 1.
    hash_remove_current(table_, &iterator);
    EXPECT_EXIT(hash_remove_current(table_, &iterator), ExitedWithCode(test::PANIC_STATUS),
                Eq(message));
    EXPECT_EQ(hash_count(table_), 1u);

    EXPECT_EQ(hash_next(table_, &iterator), nullptr);
    EXPECT_EXIT(hash_remove_current(table_, &iterator), ExitedWithCode(test::PANIC_STATUS),
                Eq(message));
}

TEST(HashTableInit, RefusesAMissingFunction)
{
    struct Case {
        hash_compare_function compare;
        hash_function hash;
    };
    // Each case with any null callback must return null and print exactly this line to stdout.
    for (Case c : {Case{nullptr, hash_key}, Case{compare_key, nullptr}, Case{nullptr, nullptr}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(hash_init(16, 0, c.compare, c.hash), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "hash_init() called with NULL function pointer\n");
    }
}

struct StringHashCase {
    const char* text;
    uint32_t hash;
};

class StringHash : public testing::TestWithParam<StringHashCase> {};

TEST_P(StringHash, FoldsEachSignedByteIntoTheHash)
{
    // The expected values are fixed results of hash_string, so any change to its mixing changes
    // them.
    EXPECT_EQ(hash_string(GetParam().text), GetParam().hash);
}

// The literal "a\xE9" "b" is split so that b is not read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Examples, StringHash,
    testing::Values(StringHashCase{"", 0}, StringHashCase{"abc", 0x6743},
                    // A byte above 0x7F is sign-extended before it is mixed in.
                    StringHashCase{"\xE9", 0xFFFFFFE9}, StringHashCase{"a\xE9" "b", 0xFFFF9F02},
                    // Long enough for the top bits to fold back in.
                    StringHashCase{"abcdefghij", 0x523079BA},
                    StringHashCase{"file_systems/wfs/v1", 0x9C95C1F1}));

}  // namespace
}  // namespace fssh
