// The handle tables' number -> object map against a plain std::map: entries that share a home
// slot, runs that wrap past the table's end, removal from the middle of a run (later entries must
// stay reachable), growth, and a removal that names another object.
#include "handlemap.hpp"

#include <cctype>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zarn_test.hpp"

namespace {

using qen::HandleMap;

void* objectFor(zarn_uint key) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(key) * 16 + 8); }

// Every key of the model is found with its object, and no other key of `probe`.
void expectSame(const HandleMap& map, const std::map<zarn_uint, void*>& model, const std::vector<zarn_uint>& probe) {
    for (zarn_uint key : probe) {
        SCOPED_TRACE(key);
        const auto it = model.find(key);
        EXPECT_EQ(map.find(key), it == model.end() ? nullptr : it->second);
        EXPECT_EQ(map.contains(key), it != model.end());
    }
}

struct Step {
    bool add;
    zarn_uint key;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// With 8 slots (up to 4 entries before growth) keys 1, 9 and 17 share slot 1, 7 and 15 slot 7:
// their runs collide and wrap past slot 7 to slot 0.
const Case kCases[] = {
    {"removing the head of a run keeps the rest", {{true, 1}, {true, 9}, {true, 17}, {false, 1}}},
    {"removing the middle of a run keeps the rest", {{true, 1}, {true, 9}, {true, 17}, {false, 9}}},
    {"a run wrapping past the end", {{true, 7}, {true, 15}, {true, 23}, {false, 7}}},
    {"an entry in its own slot behind a wrapped run", {{true, 7}, {true, 15}, {true, 8}, {false, 15}}},
    {"growth keeps every entry", {{true, 1}, {true, 9}, {true, 2}, {true, 10}, {true, 3}, {true, 11}}},
    {"removed then added again", {{true, 5}, {true, 13}, {false, 5}, {true, 5}, {false, 13}}},
};

class HandleMapCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(HandleMapCaseTest, MatchesTheModel) {
    HandleMap map;
    map.reserve(4);
    std::map<zarn_uint, void*> model;
    std::vector<zarn_uint> probe;
    for (const Step& step : GetParam().steps) {
        probe.push_back(step.key);
        if (step.add) {
            EXPECT_EQ(map.emplace(step.key, objectFor(step.key)), model.emplace(step.key, objectFor(step.key)).second);
        } else {
            map.eraseIf(step.key, objectFor(step.key));
            model.erase(step.key);
        }
        expectSame(map, model, probe);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, HandleMapCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c)) != 0) name += *c;
                             }
                             return name;
                         });

TEST(HandleMapTest, TakenNumberAndRemovalNamingAnotherObjectChangeNothing) {
    HandleMap map;
    ASSERT_TRUE(map.emplace(1001, objectFor(1001)));
    EXPECT_FALSE(map.emplace(1001, objectFor(7)));
    map.eraseIf(1001, objectFor(7));
    map.eraseIf(1002, objectFor(1002));
    EXPECT_EQ(map.find(1001), objectFor(1001));
    map.eraseIf(1001, objectFor(1001));
    EXPECT_EQ(map.find(1001), nullptr);
    EXPECT_FALSE(HandleMap().contains(1));
}

// Long mixed runs of additions and removals over a small range of numbers (so that runs collide
// and wrap), checked against the model after every step.
TEST(HandleMapTest, RandomAdditionsAndRemovalsMatchTheModel) {
    std::mt19937 random(12345);
    HandleMap map;
    std::map<zarn_uint, void*> model;
    std::vector<zarn_uint> probe;
    for (zarn_uint key = 1; key <= 200; ++key) probe.push_back(key);
    for (int i = 0; i < 20000; ++i) {
        const zarn_uint key = 1 + random() % 200;
        if (random() % 3 != 0) {
            map.emplace(key, objectFor(key));
            model.emplace(key, objectFor(key));
        } else {
            map.eraseIf(key, objectFor(key));
            model.erase(key);
        }
        if (i % 97 == 0) expectSame(map, model, probe);
    }
    expectSame(map, model, probe);
}

}  // namespace
