// The worker loop's failure handling and the dispatch of unknown messages, and what the search publishes as it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "budget.hpp"
#include "configuration.hpp"
#include "greedy.hpp"
#include "message.hpp"
#include "optimizer.hpp"
#include "partial_results.hpp"
#include "state.hpp"
#include "support/configuration_guard.hpp"
#include "vendry.hpp"

namespace {

const char* const small_data =
    "x,y,event,time\n"
    "0,1,1,3\n1,0,0,4\n2,1,1,5\n3,0,1,6\n0,0,0,7\n1,1,1,8\n2,0,1,9\n3,1,0,10\n"
    "0,1,1,11\n1,0,1,12\n2,1,0,13\n3,0,1,14\n";

class WorkerFailure : public ::testing::TestWithParam<unsigned int> {
protected:
    void SetUp() override {
        Configuration::minimum_captured_points = 1;
        // A good training first: it leaves the driver with no failure on record.
        std::istringstream data(small_data);
        std::string result;
        Vendry().fit(data, result);
    }
    tovik_test::ConfigurationGuard configuration;
};

// Queues a message with an unknown code ahead of everything else.
void push_unsupported_message() {
    Message poison = State::locals[0].outbound;
    poison.code = 2;
    poison.primary_priority = 1e30f;
    State::queue.push(poison);
}

}  // namespace

TEST_P(WorkerFailure, UnsupportedMessageEndsEveryWorkerAndTheFirstFailureReachesTheDriver) {
    const unsigned int count = GetParam();
    Configuration::worker_limit = count;
    testing::internal::CaptureStdout();
    {
        Optimizer optimizer;
        std::istringstream data(small_data);
        optimizer.load(data);
        optimizer.initialize();
        push_unsupported_message();
        std::vector<int> iterations(count, 0);
        std::vector<std::thread> threads;
        for (unsigned int id = 0; id < count; ++id) {
            threads.emplace_back(Vendry::work, static_cast<int>(id), std::ref(optimizer), std::ref(iterations[id]));
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a failure is not printed";
    EXPECT_EQ(Vendry::status, 1);
    try {
        Vendry::rethrow_worker_failure();
        ADD_FAILURE() << "the worker's failure was not recorded";
    } catch (const IntegrityViolation& violation) {
        EXPECT_EQ(violation.error_context, "Optimizer::dispatch");
        EXPECT_EQ(violation.reason, "Unsupported Message Type: \x02");
    }
    EXPECT_NO_THROW(Vendry::rethrow_worker_failure()) << "the failure is handed over once";
    EXPECT_EQ(State::graph.size(), 0u) << "the solver state is reset when the search object goes";
    EXPECT_TRUE(State::locals.empty());
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerFailure, ::testing::Values(1u, 2u),
                         [](const auto& info) { return std::to_string(info.param) + "_workers"; });

TEST(Optimizer, TrainingAfterAFailedOneStartsClean) {
    const tovik_test::ConfigurationGuard configuration;
    Configuration::minimum_captured_points = 1;
    std::istringstream data(small_data);
    std::string result;
    Vendry().fit(data, result);
    EXPECT_EQ(Vendry::status, 0);
    EXPECT_NE(result, "[]");
    EXPECT_EQ(Vendry::lower_bound, Vendry::upper_bound);
}

// Several workers share the graph and the queue; they must reach the optimum that one worker proves.
struct SharedSearchCase {
    std::string name;
    std::string data;
    unsigned int depth;
    unsigned int points;
};

std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class SharedSearch : public ::testing::TestWithParam<SharedSearchCase> {};

TEST_P(SharedSearch, SeveralWorkersProveTheSameOptimum) {
    const tovik_test::ConfigurationGuard configuration;
    Configuration::minimum_captured_points = GetParam().points;
    Configuration::depth_budget = static_cast<std::uint8_t>(GetParam().depth);
    std::vector<float> optima;
    for (unsigned int count : {1u, 2u, 4u}) {
        Configuration::worker_limit = count;
        std::istringstream data(GetParam().data);
        std::string result;
        Vendry().fit(data, result);
        EXPECT_EQ(Vendry::status, 0) << count << " workers";
        EXPECT_EQ(Vendry::lower_bound, Vendry::upper_bound) << count << " workers";
        optima.push_back(Vendry::upper_bound);
    }
    EXPECT_FLOAT_EQ(optima[1], optima[0]);
    EXPECT_FLOAT_EQ(optima[2], optima[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Data, SharedSearch,
    ::testing::Values(SharedSearchCase{"small", small_data, 5, 1},
                      SharedSearchCase{"veteran_coarse", read_file(std::string(TOVIK_TEST_DATA_DIR) + "/veteran_coarse.csv"),
                                       4, 7}),
    [](const auto& info) { return info.param.name; });

// A fraction of a second is a time limit of its own, not "no limit".
TEST(Optimizer, FractionalTimeLimitCountsSeconds) {
    const tovik_test::ConfigurationGuard configuration;
    const Budget::Fit budget;
    Optimizer optimizer;
    std::istringstream data(small_data);
    optimizer.load(data);
    optimizer.initialize();
    Configuration::time_limit = 3600.5;
    EXPECT_FALSE(optimizer.timeout());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Configuration::time_limit = 0.001;
    EXPECT_TRUE(optimizer.timeout());
    Configuration::time_limit = 0.0;
    EXPECT_FALSE(optimizer.timeout());
}

TEST(Optimizer, ExtractionOfAStoppedSearchGivesUpButAFinishedOneDoesNot) {
    const tovik_test::ConfigurationGuard configuration;
    const Budget::Fit budget;
    std::unordered_set<Model> models;
    {
        Optimizer stopped;
        std::istringstream data(small_data);
        stopped.load(data);
        stopped.initialize();
        stopped.stop();  // as a limit or the caller would, before the root is explored
        // the larger of 0.2 s and 5 % of the search's time has passed: the walk over the graph gives up
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_THROW(stopped.models(models), SearchStopped);
    }
    Optimizer finished;
    std::istringstream data(small_data);
    finished.load(data);
    finished.initialize();
    int steps = 0;
    Vendry::work(0, finished, steps);
    ASSERT_TRUE(finished.complete());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_NO_THROW(finished.models(models));
    EXPECT_FALSE(models.empty());
}

// With nothing queued and nobody handling a message, no work can appear again: several workers
// must end the search on their own, even without a time limit, leaving it unfinished.
TEST(Optimizer, SeveralWorkersEndOnTheirOwnWhenWorkRunsOut) {
    const tovik_test::ConfigurationGuard configuration;
    Configuration::worker_limit = 2;
    Configuration::time_limit = 0;
    {
        Optimizer optimizer;
        std::istringstream data(small_data);
        optimizer.load(data);
        // No root request is queued, so the queue is dry from the start.
        std::vector<int> iterations(2, 0);
        std::thread helper(Vendry::work, 1, std::ref(optimizer), std::ref(iterations[1]));
        Vendry::work(0, optimizer, iterations[0]);
        helper.join();
        EXPECT_FALSE(optimizer.complete());
        EXPECT_TRUE(State::queue.empty());
        EXPECT_FALSE(optimizer.timed_out()) << "a search that ran dry is not a time-out";
    }
}

// Fifteen rows on which a subproblem's lower bound often meets its scope while its children still report.
const char* const coloured_data =
    "colour,flag,event,time\n"
    "red,yes,1,1\nred,yes,0,6\nblue,no,1,3\nred,no,1,5\nred,no,0,2\nred,yes,1,1\nblue,no,1,1\ngreen,no,0,2\n"
    "green,no,1,2\nred,no,0,5\ngreen,yes,1,4\nred,yes,0,3\nblue,no,0,5\nblue,yes,1,1\nred,no,1,6\n";

// Settings under which a subproblem keeps exploring after its lower bound has met every scope asked of it,
// so its children's signals reach it while it is settled.
void settle_early() {
    Configuration::look_ahead = false;
    Configuration::depth_budget = 0;
    Configuration::minimum_captured_points = 2;
}

// Runs a whole search on worker 0, taking each next message at random among all queued ones: several
// workers hand messages out in orders no priority dictates, and the proof must not depend on the order.
void search_in_random_order(Optimizer& optimizer, unsigned int seed) {
    std::mt19937 random(seed);
    std::vector<Message> waiting;
    Message message = State::locals[0].inbound;
    const auto collect = [&] {
        while (State::queue.pop(message)) {
            waiting.push_back(message);
            State::queue.done();
        }
    };
    collect();
    while (!waiting.empty()) {
        std::uniform_int_distribution<std::size_t> pick(0, waiting.size() - 1);
        std::swap(waiting[pick(random)], waiting.back());
        const Message next = waiting.back();
        waiting.pop_back();
        message = next;
        optimizer.dispatch(message, 0);
        collect();
    }
}

TEST(Optimizer, MessagesHandledInAnyOrderProveTheOptimum) {
    const tovik_test::ConfigurationGuard configuration;
    settle_early();
    std::istringstream data(coloured_data);
    std::string result;
    Vendry().fit(data, result);
    ASSERT_EQ(Vendry::status, 0);
    const float optimum = Vendry::upper_bound;
    for (unsigned int seed = 0; seed < 300; ++seed) {
        Optimizer optimizer;
        std::istringstream text(coloured_data);
        optimizer.load(text);
        optimizer.initialize();
        search_in_random_order(optimizer, seed);
        float lower = 0.0f;
        float upper = 0.0f;
        optimizer.objective_boundary(lower, upper);
        ASSERT_TRUE(optimizer.complete()) << "order " << seed << " left bounds [" << lower << ", " << upper << "]";
        ASSERT_FLOAT_EQ(upper, optimum) << "order " << seed;
    }
}

// The same, with two workers racing: every training must end with the proof complete.
TEST(Optimizer, TwoWorkersWithoutLookAheadFinishEveryProof) {
    const tovik_test::ConfigurationGuard configuration;
    settle_early();
    Configuration::worker_limit = 2;
    for (int run = 0; run < 3000; ++run) {
        std::istringstream data(coloured_data);
        std::string result;
        Vendry().fit(data, result);
        ASSERT_EQ(Vendry::status, 0) << "run " << run << " left bounds [" << Vendry::lower_bound << ", "
                                     << Vendry::upper_bound << "]";
    }
}

// While the best-first search runs, a walk over the graph reads the best tree it holds: each upper bound published
// is met by the tree published with it, the bounds never cross the optimum, and trees better than the greedy one
// are heard before the search ends. The walks only read the graph: the search ends with the optimum a search
// without them proves.
TEST(Optimizer, IncumbentsPublishedWhileTheSearchRunsMeetTheirBounds) {
    const tovik_test::ConfigurationGuard configuration;
    Configuration::depth_budget = 6;
    Configuration::regularization = 0.001f;
    const std::string text = read_file(std::string(TOVIK_TEST_DATA_DIR) + "/lung_coarse.csv");
    std::istringstream data(text);
    std::string result;
    Vendry().fit(data, result);
    ASSERT_EQ(Vendry::status, 0);
    const float optimum = Vendry::upper_bound;
    constexpr float slack = 1e-6f;

    const Budget::Fit budget;
    Optimizer optimizer;
    std::istringstream again(text);
    optimizer.load(again);
    float greedy = 0.0f;
    Greedy::tree(greedy);
    optimizer.incumbent(greedy);
    optimizer.initialize();
    const Bitmask everyone(State::dataset.height(), true, nullptr, Configuration::depth_budget);
    std::vector<float> heard;
    for (unsigned int steps = 1; optimizer.iterate(0); ++steps) {
        if (steps % 100 != 0 || optimizer.complete()) continue;
        const bool improved = optimizer.publish_incumbent();
        const float upper = PartialResults::upper_bound();
        ASSERT_LE(PartialResults::lower_bound(), optimum + slack);
        ASSERT_GE(upper, optimum - slack);
        const std::shared_ptr<const TreeShape> shape = PartialResults::tree();
        // (the sets solved outright in a tree published earlier may have been solved better since)
        if (!improved || !shape || (!heard.empty() && upper == heard.back())) continue;
        const std::shared_ptr<Model> tree = shape->model(everyone);
        const float objective = tree->loss() + tree->complexity();
        ASSERT_LE(objective, upper + slack) << "after " << steps << " steps";
        ASSERT_GE(objective, optimum - slack) << "after " << steps << " steps";
        heard.push_back(upper);
    }
    ASSERT_TRUE(optimizer.complete());
    float lower = 0.0f;
    float upper = 0.0f;
    optimizer.objective_boundary(lower, upper);
    EXPECT_FLOAT_EQ(upper, optimum);
    ASSERT_GE(heard.size(), 2u) << "incumbents are heard while the search runs";
    EXPECT_LT(heard.front(), greedy - slack);
    EXPECT_LT(heard.back(), heard.front() - slack);
}
