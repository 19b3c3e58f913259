// Tests of the monitor's core: batches are read within their bounds, and records become the lines, progress,
// quota texts and icon of the shared cases.
#include <gtest/gtest.h>

#include <cstring>

#include "MonitorCases.h"

namespace {

TEST(MonitorViewTest, SharedCases) {
  for (const tsmon_test::MonitorCase& c : tsmon_test::MonitorCases()) {
    SCOPED_TRACE(c.name);
    tsmon::MonitorState state;
    std::vector<std::string> lines;
    for (const tsmon::MonitorRecord& record : c.records) {
      tsmon::MonitorState::Change change = state.Apply(record);
      lines.insert(lines.end(), change.lines.begin(), change.lines.end());
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(state.Status(), c.status);
    EXPECT_EQ(state.ProgressMaximum(), c.maximum);
    EXPECT_EQ(state.ProgressPosition(), c.position);
    EXPECT_EQ(state.Used(), c.used);
    EXPECT_EQ(state.Available(), c.available);
    EXPECT_EQ(state.Icon(), c.icon);
  }
}

TEST(MonitorViewTest, BatchesAreReadWithinTheirBounds) {
  // 60 records: only 50 are read; a trailing part record is dropped.
  std::string batch;
  for (uint32_t i = 0; i < 60; ++i) batch += tsmon::EncodeRecord({tsmon::kRecordProgress, "", i, 100});
  EXPECT_EQ(tsmon::DecodeBatch(batch.data(), batch.size()).size(), 50u);
  std::string two = batch.substr(0, 2 * tsmon::kRecordSize + 100);
  EXPECT_EQ(tsmon::DecodeBatch(two.data(), two.size()).size(), 2u);
  EXPECT_TRUE(tsmon::DecodeBatch(nullptr, 3123).empty());

  // A text filling its whole field without a NUL is read within its 1033 bytes, never into the counters.
  std::string record = tsmon::EncodeRecord({tsmon::kRecordText, "", 0xFFFFFFFF, 7});
  std::memset(record.data() + tsmon::kTextOffset, 'x', tsmon::kTextSize);
  std::vector<tsmon::MonitorRecord> read = tsmon::DecodeBatch(record.data(), record.size());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].text, std::string(tsmon::kTextSize, 'x'));
  EXPECT_EQ(read[0].first, 0xFFFFFFFFu);
  EXPECT_EQ(read[0].second, 7u);
}

TEST(MonitorViewTest, TheLogKeepsTheNewest501Lines) {
  tsmon::LogLines log;
  size_t removed = 0;
  for (int i = 0; i < 600; ++i) removed += log.Append("line " + std::to_string(i));
  EXPECT_EQ(removed, 99u);
  ASSERT_EQ(log.Lines().size(), 501u);
  EXPECT_EQ(log.Lines().front(), "line 99");
  EXPECT_EQ(log.Lines().back(), "line 599");
}

}  // namespace
