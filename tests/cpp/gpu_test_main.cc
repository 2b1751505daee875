// main() of the GPU test binaries and of the host executor's. Without a GPU
// each GPU test skips; a run in which every test that was to run skipped
// ends with a line naming the reasons and exits with MW_SKIP_RETURN_CODE
// (set by tests/CMakeLists.txt, which gives ctest the same code), so that
// ctest reports the binary as skipped instead of passed. The executor's
// binaries are built with MW_SKIP_IF_ANY: there a single skipped test, with
// none failed, marks the whole binary skipped, since its passing siblings
// would otherwise hide it behind a "Passed". Any other run exits as
// gtest_main's would.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

class SkipReasons : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.skipped()) {
            return;
        }
        // GTEST_SKIP() << "why" gives the message "Skipped\nwhy".
        const std::string marker = "Skipped\n";
        std::string       why    = result.message();
        if (why.compare(0, marker.size(), marker) == 0) {
            why.erase(0, marker.size());
        }
        reasons.insert(why.empty() ? "no reason given" : why);
    }

    std::set<std::string> reasons;
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    auto* skips = new SkipReasons;  // owned by the listener list
    ::testing::UnitTest::GetInstance()->listeners().Append(skips);
    const int rc = RUN_ALL_TESTS();

    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
#if MW_SKIP_IF_ANY
    const bool skipped = unit.skipped_test_count() > 0;
#else
    const bool skipped = unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count();
#endif
    if (rc != 0 || !skipped) {
        return rc;
    }
    std::string reasons;
    for (const std::string& r : skips->reasons) {
        reasons += (reasons.empty() ? "" : "; ") + r;
    }
    if (unit.skipped_test_count() == unit.test_to_run_count()) {
        std::printf("all %d tests skipped: %s\n", unit.test_to_run_count(), reasons.c_str());
    }
    else {
        std::printf("%d of %d tests skipped: %s\n", unit.skipped_test_count(), unit.test_to_run_count(),
                    reasons.c_str());
    }
    return MW_SKIP_RETURN_CODE;
}
