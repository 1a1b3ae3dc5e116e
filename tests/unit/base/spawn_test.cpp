/*
 * Runs real shell commands to check how a Command becomes a process: its environment, directory,
 * standard streams and process group. runCapture hands back what the child printed, while
 * runCommand reports just success or failure. A failure carries a text that names the exit status,
 * the signal or the reason the program could not start.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::TempTree;

TEST(SpawnTest, ChildSeesTheLastEntryOfARepeatedName) {
  Command command{.program = "/bin/sh",
                  .args = {"-c", "printf '%s|%s' \"$COLOUR\" \"$OTHER\""},
                  .env = EnvList{"COLOUR=red", "OTHER=x", "COLOUR=blue"}};
  auto output = runCapture(command);
  ASSERT_TRUE(output) << output.error().text;
  EXPECT_EQ(*output, "blue|x");
}

TEST(SpawnTest, LastEntryPerNameKeepsSurvivorsInOrder) {
  // A=1 and B=2 give way to later entries. C has no "=" and is kept, and the order is that of the
  // surviving entries.
  EXPECT_EQ(lastEntryPerName({"A=1", "B=2", "A=3", "C", "B=4"}), (EnvList{"A=3", "C", "B=4"}));
}

TEST(SpawnTest, WorkingDirectoryStandardInputAndOutput) {
  TempTree tree;
  std::string log = tree.path("out.log");
  // O_CLOEXEC closes this descriptor at exec, so the output arrives only through the copy made for
  // the child's standard streams.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Command command{.program = "/bin/sh",
                  .args = {"-c", "pwd; cat; echo err >&2"},
                  .dir = tree.root(),
                  .outputFd = fd};
  ASSERT_TRUE(runCommand(command));
  ::close(fd);
  // Standard input is the null device: cat reads nothing and ends.
  EXPECT_EQ(testing::readFile(log), tree.root() + "\nerr\n");
}

TEST(SpawnTest, FailureTexts) {
  EXPECT_EQ(runCommand({.program = "/bin/sh", .args = {"-c", "exit 3"}}).error().text,
            "exit status 3");
  EXPECT_EQ(runCommand({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}}).error().text,
            "signal: killed");
  EXPECT_EQ(runCommand({.program = "/nonexistent/tool"}).error().text,
            "/nonexistent/tool: No such file or directory");
  EXPECT_EQ(runCommand({.program = "zorvin-no-such-tool"}).error().text,
            "zorvin-no-such-tool: No such file or directory");
}

TEST(SpawnTest, NewProcessGroup) {
  auto output = runCapture({.program = "/bin/sh",
                            .args = {"-c", "ps -o pgid= -p $$ | tr -d ' '; echo $$"},
                            .newProcessGroup = true});
  ASSERT_TRUE(output) << output.error().text;
  auto newline = output->find('\n');
  // For the output "123\n123\n" newline is 3 and the second length is 8 - 3 - 2 = 3. Equal numbers
  // mean that the shell leads its own group.
  EXPECT_EQ(output->substr(0, newline), output->substr(newline + 1, output->size() - newline - 2));
}

}  // namespace
}  // namespace zorvin
