/*
 * Checks how each kind of `QueueError` is numbered and rendered as text. One table pairs an error
 * with its variant index and its expected text, and a single loop compares `index()`, `debug()`
 * and `message()` against it.
 */
#include <gtest/gtest.h>

#include "QueueKit/error.hpp"

namespace queue_kit {
namespace {

TEST(QueueErrorRendering, MembersInOrderWithTheirDiagnosticForm) {
  struct Case {
    QueueError error;
    // Pins the position of the alternative, so reordering the error kinds or inserting one in the
    // middle fails here.
    std::size_t index;
    // Raw strings hold the escapes as they must appear: a quote, backslash, line feed or tab in
    // the payload is rendered as a backslash pair.
    const char* debug;
  };
  const Case cases[] = {
      {QueueError::DirectoryCreationFailed{"d"}, 0, R"q(DirectoryCreationFailed("d"))q"},
      {QueueError::WriteFailed{"duplicate key in queuekit_jobs: (unique constraint)"}, 1,
       R"q(WriteFailed("duplicate key in queuekit_jobs: (unique constraint)"))q"},
      {QueueError::RenameFailed{"a", "b", "busy"}, 2, R"q(RenameFailed { from: "a", to: "b", msg: "busy" })q"},
      {QueueError::DecodingFailed{""}, 3, R"q(DecodingFailed(""))q"},
      {QueueError::UnknownTool{"t"}, 4, R"q(UnknownTool("t"))q"},
      {QueueError::JobNotFound{"job-1"}, 5, R"q(JobNotFound("job-1"))q"},
      {QueueError::WatcherFailed{"w"}, 6, R"q(WatcherFailed("w"))q"},
      {QueueError::StaleTmpFile{"/q/.x", 2.5}, 7, R"q(StaleTmpFile { path: "/q/.x", age_secs: 2.5 })q"},
      {QueueError::BackendUnavailable{"say \"no\"\\\n\t"}, 8, R"q(BackendUnavailable("say \"no\"\\\n\t"))q"},
      {QueueError::InvalidTerminalStatus{"running"}, 9, R"q(InvalidTerminalStatus("running"))q"},
      {QueueError::DrainTimeout{3, 0}, 10, "DrainTimeout { pending: 3, in_flight: 0 }"},
      {QueueError::InvalidIdentifier{"x y"}, 11, R"q(InvalidIdentifier("x y"))q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.index(), c.index);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.message(), c.debug);
  }
  // Whole seconds keep their ".0" in this form.
  EXPECT_EQ(QueueError(QueueError::StaleTmpFile{"p", 30.0}).debug(), R"q(StaleTmpFile { path: "p", age_secs: 30.0 })q");
}

}  // namespace
}  // namespace queue_kit
