// Each case runs on a display of its own: without one, the test program starts itself again
// under xvfb-run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing = listing || std::string_view(argv[i]).starts_with("--gtest_list");
  if (!listing && !std::getenv("KELVORA_E2E_XVFB")) {
    ::setenv("KELVORA_E2E_XVFB", "1", 1);
    std::vector<char*> args{const_cast<char*>(KELVORA_XVFB_RUN), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>("-screen 0 1280x1024x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(KELVORA_XVFB_RUN, args.data());
    std::perror("xvfb-run");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
