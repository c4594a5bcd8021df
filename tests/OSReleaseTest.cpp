/*
 * Checks ParseOSRelease against a table of os-release texts, each paired with the product name and
 * the major, minor and release numbers it should give. A second test checks that PlatformOSProduct
 * gives a non-empty name on the machine running the test.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/Platform.h"

namespace hyfs {
namespace {

TEST(OSReleaseTest, NameAndVersion) {
  // The rows cover quoting, escapes, comments, CRLF, a repeated NAME (the last wins) and
  // PRETTY_NAME not standing in for NAME. For versions, a part past the third is ignored, "2beta"
  // gives 2 and a part too large for int gives 0: "99999999999.5" gives 0, 5, 0.
  static const struct {
    const char* Text;
    const char* Name;
    int Major, Minor, Release;
  } kCases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux", 12, 0, 0},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", "Ubuntu", 22, 4, 0},
      {"NAME=\"Alpine Linux\"\nID=alpine\nVERSION_ID=3.19.1\n", "Alpine Linux", 3, 19, 1},
      {"NAME=Fedora\nVERSION_ID=39\n", "Fedora", 39, 0, 0},
      {"NAME='Single Quoted $x'\nVERSION_ID='7.1'\n", "Single Quoted $x", 7, 1, 0},
      {"NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"\n", "Say \"hi\" \\ $HOME", 0, 0, 0},
      {"NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "Arch Linux", 0, 0, 0},
      {"NAME=X\nVERSION_ID=rolling\n", "X", 0, 0, 0},
      {"NAME=X\nVERSION_ID=1.2.3.4\n", "X", 1, 2, 3},
      {"NAME=X\nVERSION_ID=10.2beta.x\n", "X", 10, 2, 0},
      {"NAME=X\nVERSION_ID=99999999999.5\n", "X", 0, 5, 0},
      {"# NAME=Comment\nNAME=Real\r\nVERSION_ID=\"8.9\"\r\n", "Real", 8, 9, 0},
      {"NAME_SUFFIX=no\nPRETTY_NAME=\"Only Pretty 1\"\nVERSION_ID=1\n", "", 1, 0, 0},
      {"NAME=First\nNAME=Second\n", "Second", 0, 0, 0},
      {"garbage without equals\n\n   \nNAME=Ok", "Ok", 0, 0, 0},
      {"", "", 0, 0, 0},
  };
  for (const auto& c : kCases) {
    // All rows share one test, so this names the failing input in the report.
    SCOPED_TRACE(c.Text);
    const TOSProduct product = ParseOSRelease(c.Text);
    EXPECT_EQ(product.Name, c.Name);
    EXPECT_EQ(product.Major, c.Major);
    EXPECT_EQ(product.Minor, c.Minor);
    EXPECT_EQ(product.Release, c.Release);
  }
}

TEST(OSReleaseTest, ThisSystemHasAName) { EXPECT_FALSE(PlatformOSProduct().Name.empty()); }

}  // namespace
}  // namespace hyfs
