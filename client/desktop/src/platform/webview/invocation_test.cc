/*
 * Checks that a responder answers once through its callback and still works after a move. A second
 * answer aborts, including one made through the moved-from object. Also checks the exact wording
 * of the not-found text.
 */
#include "client/desktop/src/platform/webview/invocation.h"

#include <gtest/gtest.h>

namespace desktop::platform::webview {
namespace {

using nlohmann::json;

TEST(Responder, AnswersOnceAndASecondAnswerEndsTheProgram) {
  int answers = 0;
  bool last_resolved = false;
  Responder r([&](bool resolved, json) {
    ++answers;
    last_resolved = resolved;
  });
  EXPECT_FALSE(r.answered());
  Responder moved = std::move(r);
  moved.Reject("no");
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(last_resolved);
  EXPECT_TRUE(moved.answered());
  // EXPECT_DEATH runs the call in a child process and matches its output against the text Send
  // writes to stderr.
  EXPECT_DEATH(moved.Resolve(nullptr), "answered twice");
  EXPECT_DEATH(r.Resolve(nullptr), "answered twice");  // moved from
}

TEST(CommandNotFound, NamesTheCommandAsCalled) {
  EXPECT_EQ(command_not_found_text("kivo_Connect"), "Command kivo_Connect not found");
}

}  // namespace
}  // namespace desktop::platform::webview
