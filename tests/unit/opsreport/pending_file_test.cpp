#include "opsreport/pending_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "support/temp_tree.h"

namespace zorvin::opsreport {
namespace {

using zorvin::testing::readFile;
using zorvin::testing::TempTree;

std::vector<nlohmann::json> eventsIn(const std::string& path) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

std::string event(int i) {
  return R"({"event":"service_restarted","message":")" + std::to_string(i) + R"("})";
}

// The file never passes its limit; its first line counts every event that
// was dropped, across trims, and the newest events are all there.
TEST(PendingFile, StaysWithinItsLimitTellingHowManyWereDropped) {
  TempTree tree;
  std::string path = tree.path("pending-ops.jsonl");
  constexpr size_t LIMIT = 2000;
  constexpr int EVENTS = 500;
  for (int i = 0; i < EVENTS; ++i) {
    keepEvent(path, event(i), LIMIT);
    ASSERT_LE(std::filesystem::file_size(path), LIMIT) << "after event " << i;
  }
  auto events = eventsIn(path);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], EVENTS_DROPPED_EVENT);
  size_t dropped = std::stoul(events.front()["detail"].get<std::string>());
  EXPECT_EQ(dropped + events.size() - 1, static_cast<size_t>(EVENTS));
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["message"], std::to_string(EVENTS - events.size() + i));
  }
  EXPECT_EQ(heldEventCount(), 0u);
}

// A file that cannot be appended to (its folder gone, as good as a full
// disk) loses nothing: the events wait in memory, in order, until it can.
TEST(PendingFile, EventsThatCannotBeAppendedWaitInMemory) {
  TempTree tree;
  std::string path = tree.path("data/pending-ops.jsonl");
  keepEvent(path, event(1), 4096);
  keepEvent(path, event(2), 4096);
  EXPECT_EQ(heldEventCount(), 2u);
  tree.dir("data");
  appendHeldEvents(4096);
  EXPECT_EQ(heldEventCount(), 0u);
  EXPECT_EQ(readFile(path), event(1) + "\n" + event(2) + "\n");
}

TEST(PendingFile, HeldEventsAreBoundedAndTheLossIsTold) {
  TempTree tree;
  std::string path = tree.path("data/pending-ops.jsonl");
  for (size_t i = 0; i < HELD_EVENTS_LIMIT + 3; ++i) keepEvent(path, event(int(i)), 1 << 20);
  EXPECT_EQ(heldEventCount(), HELD_EVENTS_LIMIT);
  tree.dir("data");
  appendHeldEvents(1 << 20);
  auto events = eventsIn(path);
  ASSERT_EQ(events.size(), HELD_EVENTS_LIMIT + 1);
  EXPECT_EQ(events.front()["event"], EVENTS_DROPPED_EVENT);
  EXPECT_EQ(events.front()["detail"], "3");
  EXPECT_EQ(events[1]["message"], "3");
}

}  // namespace
}  // namespace zorvin::opsreport
