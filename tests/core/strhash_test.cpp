// Byte-string hash table and its text-keyed wrapper: the key hash, exact matching, growth, the
// iteration order that callers write out (slot order, each chain newest first, and the order a
// regrowth leaves), removal while iterating, key ownership and failures that leave the table as
// it was.
#include "strhash.hpp"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hash.hpp"
#include "mem_fault.hpp"
#include "zarn_test.hpp"

using namespace qen;

namespace {

int gItems[32];
void* item(int i) {
    return &gItems[i];
}

// Walks the table with its iterator and collects keys in visit order. The order tests compare this
// list element by element.
std::vector<std::string> keysInOrder(StrHash* h) {
    std::vector<std::string> out;
    StrHashIterator it;
    _zarnStrHash_IteratorInit(h, &it);
    const char* key = nullptr;
    while (_zarnStrHash_Next(&it, &key, nullptr)) out.emplace_back(key);
    return out;
}

}  // namespace

struct KeyHashRow {
    std::string name;
    std::string bytes;  // exact key bytes (terminator included where a text key is meant)
    // All ones (0xFFFFFFFF) is what the rows with an empty text or two zero bytes expect.
    zarn_uint expected;
};

class HashKeyHashTest : public ::testing::TestWithParam<KeyHashRow> {};

TEST_P(HashKeyHashTest, MatchesFormula) {
    const KeyHashRow& row = GetParam();
    EXPECT_EQ(_zarnHash_KeyHash(row.bytes.data(), static_cast<zarn_uint>(row.bytes.size())), row.expected);
}

// The rows cover odd and even lengths, the terminator counted as a key byte ("abc" with and
// without it differ), case, a 17-byte key, and inputs whose result must read as all ones.
INSTANTIATE_TEST_SUITE_P(
    Rows, HashKeyHashTest,
    ::testing::Values(KeyHashRow{"TextAbc", std::string("abc\0", 4), 997614u},
                      KeyHashRow{"EmptyText", std::string("\0", 1), 0xFFFFFFFFu},
                      KeyHashRow{"OneOddByte", "a", 97u}, KeyHashRow{"OnePair", "ab", 24930u},
                      KeyHashRow{"PairThenOddByte", "abc", 972369u},
                      KeyHashRow{"ZeroResultBecomesAllOnes", std::string("\0\0", 2), 0xFFFFFFFFu},
                      KeyHashRow{"UpperCaseText", std::string("Key\0", 4), 783715u},
                      KeyHashRow{"LowerCaseText", std::string("key\0", 4), 1103203u},
                      KeyHashRow{"LongTextWraps", std::string("JMSCorrelationID\0", 17), 762224801u}),
    [](const auto& info) { return info.param.name; });

// A null key or a zero length gives all ones without reading any bytes.
TEST(HashTest, KeyHashOfMissingKeyOrLengthIsAllOnes) {
    EXPECT_EQ(_zarnHash_KeyHash(nullptr, 4), 0xFFFFFFFFu);
    EXPECT_EQ(_zarnHash_KeyHash("abc", 0), 0xFFFFFFFFu);
}

// Both creates refuse zero slots. Other counts round up to a power of two with a mask one less: 40
// gives 64 and mask 63, and 3 gives 4 and mask 3.
TEST(HashTest, CreateRoundsSlotsUpToPowerOfTwo) {
    EXPECT_EQ(_zarnHash_Create(0), nullptr);
    EXPECT_EQ(_zarnStrHash_Create(0), nullptr);
    for (auto [asked, slots] :
         std::vector<std::pair<zarn_uint, zarn_uint>>{{1, 1}, {8, 8}, {40, 64}, {3, 4}}) {
        SCOPED_TRACE(asked);
        StrHash* h = _zarnStrHash_Create(asked);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->table.nA, slots);
        EXPECT_EQ(h->table.mask, slots - 1);
        _zarnStrHash_Destroy(h);
    }
}

// Keys holding a zero byte: length and every byte decide the match, not text comparison.
TEST(HashTest, BinaryKeysMatchByLengthAndBytes) {
    Hash* h = _zarnHash_Create(8);
    const char k1[] = {'a', '\0', 'b'};
    const char k2[] = {'a', '\0', 'c'};
    ASSERT_ZARN_OK(_zarnHash_Set(h, k1, 3, 0, ZARN_TRUE, item(1)));
    ASSERT_ZARN_OK(_zarnHash_Set(h, k2, 3, 0, ZARN_TRUE, item(2)));
    EXPECT_EQ(_zarnHash_Get(h, k1, 3, 0), item(1));
    EXPECT_EQ(_zarnHash_Get(h, k2, 3, 0), item(2));
    // The text "a" (two bytes with its terminator) is a different key from both.
    EXPECT_EQ(_zarnHash_Get(h, "a", 0, 0), nullptr);
    // The two-byte prefix of k1 is a different key from k1.
    EXPECT_EQ(_zarnHash_Get(h, k1, 2, 0), nullptr);
    EXPECT_EQ(h->nU, 2u);
    _zarnHash_Destroy(h);
}

TEST(HashTest, MissingTableIsHarmless) {
    // A null table gives null or false from lookups, ZARN_INVALID_ARG from Set and Remove, and
    // Destroy of null returns.
    EXPECT_EQ(_zarnHash_Get(nullptr, "a", 0, 0), nullptr);
    EXPECT_EQ(_zarnHash_ContainsKey(nullptr, "a", 0, 0), ZARN_FALSE);
    EXPECT_EQ(_zarnHash_Set(nullptr, "a", 0, 0, ZARN_FALSE, item(0)), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnStrHash_Get(nullptr, "a"), nullptr);
    EXPECT_EQ(_zarnStrHash_Remove(nullptr, "a"), ZARN_INVALID_ARG);
    _zarnHash_Destroy(nullptr);
    _zarnStrHash_Destroy(nullptr);
}

TEST(StrHashTest, KeysDifferingInCaseAreDifferent) {
    StrHash* h = _zarnStrHash_Create(8);
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, "Key", ZARN_FALSE, item(1)));
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, "key", ZARN_FALSE, item(2)));
    EXPECT_EQ(_zarnStrHash_Get(h, "Key"), item(1));
    EXPECT_EQ(_zarnStrHash_Get(h, "key"), item(2));
    // Matching is exact bytes, so neither stored key matches "KEY".
    EXPECT_EQ(_zarnStrHash_ContainsKey(h, "KEY"), ZARN_FALSE);
    EXPECT_EQ(_zarnStrHash_Count(h), 2u);
    _zarnStrHash_Destroy(h);
}

struct OrderRow {
    std::string name;
    zarn_uint slots;
    std::vector<std::string> inserted;
    std::vector<std::string> expected;
    // Slot count after all inserts. It differs from slots only where the inserts made the table
    // grow.
    zarn_uint expectedSlots;
};

class StrHashOrderTest : public ::testing::TestWithParam<OrderRow> {};

TEST_P(StrHashOrderTest, IteratesInSlotAndChainOrder) {
    const OrderRow& row = GetParam();
    StrHash* h = _zarnStrHash_Create(row.slots);
    for (size_t i = 0; i < row.inserted.size(); ++i) {
        ASSERT_ZARN_OK(_zarnStrHash_Set(h, row.inserted[i].c_str(), ZARN_TRUE, item(static_cast<int>(i))));
    }
    EXPECT_EQ(keysInOrder(h), row.expected);
    EXPECT_EQ(h->table.nA, row.expectedSlots);
    _zarnStrHash_Destroy(h);
}

// The expected lists follow from the key hash and the slot count. Changing either hash or chain
// order changes these lists, and callers write this order out.
INSTANTIATE_TEST_SUITE_P(
    Rows, StrHashOrderTest,
    ::testing::Values(
        // Every one-letter text hashes to a multiple of 256: all share slot 0, newest first.
        OrderRow{"OneLetterKeysNewestFirst", 8, {"a", "b", "c"}, {"c", "b", "a"}, 8},
        OrderRow{"MixedKeysSlotOrder",
                 8,
                 {"name", "ab", "x", "value", "id", "ab2", "zz"},
                 {"x", "id", "value", "name", "zz", "ab2", "ab"},
                 8},
        // The regrowth walks the old chain newest first and pushes each at the head of its new chain.
        OrderRow{"RegrowthReversesChain",
                 8,
                 {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
                 {"i", "a", "b", "c", "d", "e", "f", "g", "h"},
                 16},
        OrderRow{"RegrowthSpreadsSlots",
                 4,
                 {"alpha", "beta", "gamma", "delta", "epsilon", "x"},
                 {"x", "delta", "epsilon", "alpha", "beta", "gamma"},
                 8}),
    [](const auto& info) { return info.param.name; });

TEST(StrHashTest, GrowsOnlyWhenNewKeyArrivesAtFullCount) {
    StrHash* h = _zarnStrHash_Create(8);
    const char* keys[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"};
    // Eight keys fill eight slots without growth.
    for (int i = 0; i < 8; ++i) ASSERT_ZARN_OK(_zarnStrHash_Set(h, keys[i], ZARN_FALSE, item(i)));
    EXPECT_EQ(h->table.nA, 8u);
    void* old = nullptr;
    // Replacing k3 hands back its old item and neither grows the table nor adds to the count.
    ASSERT_ZARN_OK(_zarnStrHash_SetEx(h, "k3", ZARN_FALSE, item(20), &old));
    EXPECT_EQ(old, item(3));
    EXPECT_EQ(h->table.nA, 8u);
    EXPECT_EQ(h->table.nU, 8u);
    // The ninth distinct key arrives at a full count and doubles the slots to 16.
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, keys[8], ZARN_FALSE, item(8)));
    EXPECT_EQ(h->table.nA, 16u);
    // After regrowth every key still finds its item, including the replaced k3.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(_zarnStrHash_Get(h, keys[i]), i == 3 ? item(20) : item(i)) << keys[i];
    _zarnStrHash_Destroy(h);
}

TEST(StrHashTest, OwnedKeyCopySurvivesReplacement) {
    StrHash* h = _zarnStrHash_Create(8);
    char first[] = "prop";
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, first, ZARN_TRUE, item(1)));
    // The table took its own copy, so overwriting the caller's buffer leaves lookups of "prop"
    // working.
    std::strcpy(first, "xxxx");
    EXPECT_EQ(_zarnStrHash_Get(h, "prop"), item(1));

    StrHashIterator it;
    const char* ownedKey = nullptr;
    _zarnStrHash_IteratorInit(h, &it);
    // Keeps the table's own key pointer to compare with after the replacement.
    ASSERT_TRUE(_zarnStrHash_Next(&it, &ownedKey, nullptr));

    char second[] = "prop";
    void* old = nullptr;
    ASSERT_ZARN_OK(_zarnStrHash_SetEx(h, second, ZARN_TRUE, item(2), &old));
    EXPECT_EQ(old, item(1));
    const char* keyNow = nullptr;
    _zarnStrHash_IteratorInit(h, &it);
    ASSERT_TRUE(_zarnStrHash_Next(&it, &keyNow, nullptr));
    // A replacement with ownership, when the entry already owns its key, keeps the existing copy
    // rather than making another or taking second.
    EXPECT_EQ(keyNow, ownedKey);
    EXPECT_NE(keyNow, second);
    _zarnStrHash_Destroy(h);
}

TEST(StrHashTest, BorrowedKeyFollowsCallerOrBecomesOwned) {
    StrHash* h = _zarnStrHash_Create(8);
    static const char a[] = "name";
    static const char b[] = "name";
    StrHashIterator it;
    const char* key = nullptr;

    ASSERT_ZARN_OK(_zarnStrHash_Set(h, a, ZARN_FALSE, item(1)));
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, b, ZARN_FALSE, item(2)));
    _zarnStrHash_IteratorInit(h, &it);
    ASSERT_TRUE(_zarnStrHash_Next(&it, &key, nullptr));
    // A borrowed key is stored as the caller's pointer. Setting an equal borrowed key moves the
    // entry over to the newer pointer b.
    EXPECT_EQ(key, b);

    ASSERT_ZARN_OK(_zarnStrHash_Set(h, a, ZARN_TRUE, item(3)));
    _zarnStrHash_IteratorInit(h, &it);
    ASSERT_TRUE(_zarnStrHash_Next(&it, &key, nullptr));
    // Setting with ownership replaces the borrowed pointer with a copy distinct from both caller
    // arrays, still as one entry.
    EXPECT_NE(key, a);
    EXPECT_NE(key, b);
    EXPECT_STREQ(key, "name");
    EXPECT_EQ(h->table.nU, 1u);
    _zarnStrHash_Destroy(h);
}

TEST(StrHashTest, RemoveHandsOutItemThenReportsNotFound) {
    StrHash* h = _zarnStrHash_Create(4);
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, "a", ZARN_TRUE, item(1)));
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, "b", ZARN_TRUE, item(2)));
    void* removed = nullptr;
    EXPECT_ZARN_OK(_zarnStrHash_RemoveEx(h, "a", &removed));
    EXPECT_EQ(removed, item(1));
    // A second remove of the same key gives ZARN_NOT_FOUND and sets the out value to null.
    EXPECT_EQ(_zarnStrHash_RemoveEx(h, "a", &removed), ZARN_NOT_FOUND);
    EXPECT_EQ(removed, nullptr);
    EXPECT_EQ(_zarnStrHash_Get(h, "a"), nullptr);
    EXPECT_EQ(_zarnStrHash_Get(h, "b"), item(2));
    EXPECT_EQ(h->table.nU, 1u);
    _zarnStrHash_Destroy(h);
}

// Removing during iteration: every entry is seen once, whatever is removed.
class StrHashRemoveWhileIteratingTest : public ::testing::TestWithParam<int> {};

TEST_P(StrHashRemoveWhileIteratingTest, VisitsEveryEntryOnce) {
    // 1 removes every entry, 2 every other one, 3 every third.
    const int removeEvery = GetParam();  // remove entries whose visit number is a multiple
    StrHash* h = _zarnStrHash_Create(4);
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back("key" + std::to_string(i));
    for (int i = 0; i < 20; ++i) ASSERT_ZARN_OK(_zarnStrHash_Set(h, names[i].c_str(), ZARN_TRUE, item(i)));

    std::multiset<std::string> seen;
    std::set<std::string> kept;
    StrHashIterator it;
    _zarnStrHash_IteratorInit(h, &it);
    const char* key = nullptr;
    void* value = nullptr;
    int visit = 0;
    while (_zarnStrHash_Next(&it, &key, &value)) {
        seen.insert(key);
        // The value Next gives matches Get, checked before this entry is removed.
        EXPECT_EQ(_zarnStrHash_Get(h, key), value);
        // Visits 0, k, 2k and so on are removed. With 3, visits 0, 3, 6, 9, 12, 15 and 18 go:
        // seven removed, thirteen kept.
        if (visit++ % removeEvery == 0)
            _zarnStrHash_RemoveCurrent(&it);
        else
            kept.insert(key);
    }
    // Each of the 20 keys was seen exactly once, whatever was removed behind the iterator.
    EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()));
    EXPECT_EQ(h->table.nU, kept.size());
    auto rest = keysInOrder(h);
    EXPECT_EQ(std::set<std::string>(rest.begin(), rest.end()), kept);
    _zarnStrHash_Destroy(h);
}

INSTANTIATE_TEST_SUITE_P(Rows, StrHashRemoveWhileIteratingTest, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "Every" + std::to_string(info.param); });

TEST(StrHashTest, RemoveCurrentTwiceRemovesOnlyOnce) {
    StrHash* h = _zarnStrHash_Create(8);
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, "a", ZARN_TRUE, item(1)));
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, "b", ZARN_TRUE, item(2)));
    StrHashIterator it;
    _zarnStrHash_IteratorInit(h, &it);
    ASSERT_TRUE(_zarnStrHash_Next(&it, nullptr, nullptr));
    // A second RemoveCurrent on the same position has no effect.
    _zarnStrHash_RemoveCurrent(&it);
    _zarnStrHash_RemoveCurrent(&it);
    EXPECT_EQ(h->table.nU, 1u);
    // The walk carries on after the double removal and reaches the one entry left.
    EXPECT_TRUE(_zarnStrHash_Next(&it, nullptr, nullptr));
    EXPECT_FALSE(_zarnStrHash_Next(&it, nullptr, nullptr));
    _zarnStrHash_Destroy(h);
}

TEST(StrHashTest, FailedInsertLeavesTableAsItWas) {
    StrHash* h = _zarnStrHash_Create(8);
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, "a", ZARN_TRUE, item(1)));
    for (int succeed : {0, 1}) {  // entry fails; key copy fails
        SCOPED_TRACE(succeed);
        // The guard lets the first succeed allocations through. With 0 the entry itself fails, and
        // with 1 the key copy does. Either way, no part of "b" stays.
        zarntest::MemFaultGuard fail(succeed);
        EXPECT_EQ(_zarnStrHash_Set(h, "b", ZARN_TRUE, item(2)), ZARN_NO_MEMORY);
    }
    {
        // Making an owned copy for a present borrowed key fails: the entry keeps key and item.
        static const char borrowed[] = "c";
        ASSERT_ZARN_OK(_zarnStrHash_Set(h, borrowed, ZARN_FALSE, item(3)));
        zarntest::MemFaultGuard fail;
        // old starts out pointing at an item, so the check below shows the failed call clears it.
        void* old = item(9);
        EXPECT_EQ(_zarnStrHash_SetEx(h, "c", ZARN_TRUE, item(4), &old), ZARN_NO_MEMORY);
        EXPECT_EQ(old, nullptr);
    }
    // The borrowed entry "c" still holds item 3.
    EXPECT_EQ(_zarnStrHash_Get(h, "c"), item(3));
    EXPECT_EQ(_zarnStrHash_ContainsKey(h, "b"), ZARN_FALSE);
    // Only "a" and "c" are in the table.
    EXPECT_EQ(h->table.nU, 2u);
    _zarnStrHash_Destroy(h);
}

TEST(StrHashTest, FailedGrowthStillInserts) {
    StrHash* h = _zarnStrHash_Create(2);
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, "a", ZARN_FALSE, item(1)));
    ASSERT_ZARN_OK(_zarnStrHash_Set(h, "b", ZARN_FALSE, item(2)));
    {
        // Two keys fill two slots, so the third key asks for a larger slot array.
        zarntest::MemFaultGuard fail(1);  // the entry is made, the larger slot array is not
        EXPECT_ZARN_OK(_zarnStrHash_Set(h, "c", ZARN_FALSE, item(3)));
    }
    // Growth failed but the key was still added, chained in the old two slots.
    EXPECT_EQ(h->table.nA, 2u);
    EXPECT_EQ(h->table.nU, 3u);
    EXPECT_EQ(_zarnStrHash_Get(h, "c"), item(3));
    _zarnStrHash_Destroy(h);
}

struct SpareRow {
    std::string name;
    zarn_uint slots;
    zarn_uint spare;                   // entries set aside with the table
    std::vector<std::string> inserted;
    std::vector<std::string> removed;  // taken out afterwards, then inserted again
};

class HashSpareEntriesTest : public ::testing::TestWithParam<SpareRow> {};

// Entries set aside with the table change where entries live, never what the table holds or the
// order it is walked in (that order is written out).
TEST_P(HashSpareEntriesTest, BehavesLikePlainTable) {
    const SpareRow& row = GetParam();
    // Zero-initialized tables set up in place, one plain and one with spare entries. They are torn
    // down with hashReleaseInPlace, not Destroy.
    StrHash plain{};
    StrHash spared{};
    ASSERT_ZARN_OK(hashInitInPlace(&plain.table, row.slots));
    ASSERT_ZARN_OK(hashInitWithEntries(&spared.table, row.slots, row.spare));
    for (StrHash* h : {&plain, &spared}) {
        for (size_t i = 0; i < row.inserted.size(); ++i) {
            ASSERT_ZARN_OK(_zarnStrHash_Set(h, row.inserted[i].c_str(), ZARN_TRUE, item(static_cast<int>(i))));
        }
    }
    // The same inserts give the same walk order and slot count in both tables.
    EXPECT_EQ(keysInOrder(&spared), keysInOrder(&plain));
    EXPECT_EQ(spared.table.nA, plain.table.nA);
    for (StrHash* h : {&plain, &spared}) {
        for (const std::string& key : row.removed) ASSERT_ZARN_OK(_zarnStrHash_Remove(h, key.c_str()));
        // Every other entry goes while walking; it comes back below like the others.
        StrHashIterator it;
        _zarnStrHash_IteratorInit(h, &it);
        bool drop = false;
        while (_zarnStrHash_Next(&it, nullptr, nullptr)) {
            if (drop) _zarnStrHash_RemoveCurrent(&it);
            drop = !drop;
        }
    }
    // After the removals both tables hold the same keys in the same order.
    EXPECT_EQ(keysInOrder(&spared), keysInOrder(&plain));
    for (StrHash* h : {&plain, &spared}) {
        // Reinserting every key adds back the removed ones and replaces the items of the rest.
        for (size_t i = 0; i < row.inserted.size(); ++i) {
            ASSERT_ZARN_OK(_zarnStrHash_Set(h, row.inserted[i].c_str(), ZARN_TRUE, item(static_cast<int>(i))));
        }
    }
    EXPECT_EQ(keysInOrder(&spared), keysInOrder(&plain));
    // Counts and items agree after entries were removed and added again.
    EXPECT_EQ(_zarnStrHash_Count(&spared), _zarnStrHash_Count(&plain));
    for (size_t i = 0; i < row.inserted.size(); ++i) {
        EXPECT_EQ(_zarnStrHash_Get(&spared, row.inserted[i].c_str()), item(static_cast<int>(i)));
    }
    hashReleaseInPlace(&plain.table);
    hashReleaseInPlace(&spared.table);
}

// Rows set aside no entries, exactly as many as the keys, fewer than the keys, more entries than
// slots with growth, and many slots with few keys.
INSTANTIATE_TEST_SUITE_P(
    Rows, HashSpareEntriesTest,
    ::testing::Values(SpareRow{"NoneSetAside", 8, 0, {"a", "b", "c"}, {"b"}},
                      SpareRow{"ExactlyEnough", 8, 3, {"name", "id", "value"}, {"id"}},
                      SpareRow{"MoreKeysThanSetAside", 8, 2, {"k0", "k1", "k2", "k3", "k4"}, {"k0", "k4"}},
                      // The first slot array shares the allocation of the spare entries; growth
                      // replaces it with one of its own.
                      SpareRow{"GrowthAfterSpareSlots",
                               4,
                               6,
                               {"alpha", "beta", "gamma", "delta", "epsilon", "x", "y"},
                               {"gamma"}},
                      SpareRow{"ManySlotsFewKeys", 64, 40, {"p", "q"}, {}}),
    [](const auto& info) { return info.param.name; });
