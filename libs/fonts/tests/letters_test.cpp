// Which installed font holds a letter: fontconfig's answer through a configuration of the test's
// own, and each letter asked about once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ov/fonts/letters.hpp"
#include "ov/testing/font_config.hpp"
#include "ov/testing/scoped_env.hpp"
#include "ov/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using ov_fonts::Face;

namespace {

constexpr char32_t kSeo = 0xC11C;  // 서
constexpr char32_t kUl = 0xC6B8;   // 울
constexpr char32_t kPrivateUse = 0xE000;
constexpr char32_t kSyriacEnd = 0x0700;
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class PrivateFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ov_testing::kHangulFont)) << "fonts-nanum is not installed";
    const std::pair<fs::path, std::string> fonts[] = {{ov_testing::kHangulFont, "letters-k.ttf"}};
    conf_ = ov_testing::write_font_config(dir_.path(), fonts);
  }
  Face copy() const { return Face{dir_ / "fonts" / "letters-k.ttf", 0}; }

  ov_testing::TempDir dir_;
  fs::path conf_;
};

// Counts the questions that reach the real finder.
class CountingFinder final : public ov_fonts::Finder {
 public:
  explicit CountingFinder(std::unique_ptr<Finder> inner, std::atomic<int>& asked)
      : inner_(std::move(inner)), asked_(asked) {}
  std::optional<Face> find(char32_t c) override {
    ++asked_;
    return inner_->find(c);
  }
  bool holds(const Face& face, char32_t c) override { return inner_->holds(face, c); }

 private:
  std::unique_ptr<Finder> inner_;
  std::atomic<int>& asked_;
};

}  // namespace

TEST_F(PrivateFonts, FindsTheFontHoldingALetterAndNothingForOneNoFontHolds) {
  auto finder = ov_fonts::fontconfig_finder(conf_);
  EXPECT_EQ(finder->find(kSeo), copy());
  EXPECT_EQ(finder->find(kUl), copy());
  EXPECT_EQ(finder->find(kPrivateUse), std::nullopt);
  EXPECT_EQ(finder->find(kSyriacEnd), std::nullopt);
}

// The default configuration is the one FONTCONFIG_FILE names, as for the programs.
TEST_F(PrivateFonts, TheDefaultConfigurationFollowsFontconfigFile) {
  ov_testing::ScopedEnv env("FONTCONFIG_FILE", conf_.c_str());
  EXPECT_EQ(ov_fonts::fontconfig_finder()->find(kSeo), copy());
}

TEST_F(PrivateFonts, AMissingConfigurationAnswersNothing) {
  auto finder = ov_fonts::fontconfig_finder(dir_ / "no-such.conf");
  EXPECT_EQ(finder->find(kSeo), std::nullopt);
  EXPECT_TRUE(finder->holds(copy(), kSeo));  // a file is still read when named
}

TEST_F(PrivateFonts, HoldsReadsTheFaceItself) {
  auto finder = ov_fonts::fontconfig_finder(conf_);
  EXPECT_TRUE(finder->holds(copy(), kSeo));
  EXPECT_FALSE(finder->holds(copy(), kPrivateUse));
  EXPECT_TRUE(finder->holds(Face{kDejaVu, 0}, U'\u0141'));  // Ł, though no configuration lists DejaVu here
  EXPECT_FALSE(finder->holds(Face{kDejaVu, 0}, kSeo));
  EXPECT_FALSE(finder->holds(Face{dir_ / "missing.ttf", 0}, U'A'));
  EXPECT_FALSE(finder->holds(Face{conf_, 0}, U'A'));  // not a font
  EXPECT_FALSE(finder->holds(Face{kDejaVu, 3}, U'A'));  // no such face in the file
}

// Each letter is asked about once, whether a font holds it or not, even when threads race.
TEST_F(PrivateFonts, EachLetterIsAskedAboutOnce) {
  std::atomic<int> asked{0};
  ov_fonts::LetterFonts letters(std::make_unique<CountingFinder>(ov_fonts::fontconfig_finder(conf_), asked));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
          EXPECT_EQ(letters.face_for(kSeo), copy());
          EXPECT_EQ(letters.face_for(kPrivateUse), std::nullopt);
        }
      });
    }
  }
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(letters.face_for(kUl), copy());
  EXPECT_EQ(letters.face_for(kUl), copy());
  EXPECT_EQ(asked.load(), 3);
  EXPECT_TRUE(letters.holds(copy(), kUl));
  EXPECT_EQ(asked.load(), 3);
}

// A table answers what it was given, whatever the system has installed, and reads the faces
// themselves for what they hold.
TEST(TableFinder, AnswersFromItsTableOnly) {
  auto finder = ov_fonts::table_finder({{kSeo, Face{ov_testing::kHangulFont, 0}}});
  EXPECT_EQ(finder->find(kSeo), (Face{ov_testing::kHangulFont, 0}));
  EXPECT_FALSE(finder->find(U'\u0141').has_value());  // installed in DejaVu, but not in the table
  EXPECT_TRUE(finder->holds(Face{kDejaVu, 0}, U'\u0141'));
  EXPECT_FALSE(finder->holds(Face{kDejaVu, 0}, kSeo));
}
