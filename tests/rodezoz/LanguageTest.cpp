// Language tables: loading language files, falling back to the built-in English texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "rodezoz/DialogTexts.h"
#include "rodezoz/LanguageApi.h"

using otrel::MultiLanguage;

namespace {

// Both CodePage and Language are needed; the invalid-file cases below drop each one in turn.
constexpr char kSettings[] = "[settings]\nCodePage=2052\nLanguage=Chinese\n";

class RodezozLanguageTest : public ::testing::Test {
protected:
    // Each test gets its own fresh folder, so files with the same name in different tests never
    // meet.
    void SetUp() override {
        char pattern[] = "/tmp/hm_lang_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::string command;
        // Every path returned by Write is unlinked, and then the folder is removed, which works
        // only once it is empty.
        for (const std::string& f : m_files) unlink(f.c_str());
        rmdir(m_dir.c_str());
    }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before anything loads it.
        std::ofstream(path) << text;
        m_files.push_back(path);
        return path;
    }
    std::string m_dir;
    std::vector<std::string> m_files;
};

TEST_F(RodezozLanguageTest, LoadsSettingsAndTexts) {
    MultiLanguage ml;
    ml.SetPath(m_dir + "/");
    // Load(prefix, code page) reads the folder from SetPath plus "vzcsp_2052.lng".
    Write("vzcsp_2052.lng", std::string(kSettings) +
                                "FontFace=SimSun\nFontHeight=9\n[strings]\n1=Que\n"
                                "2018=line\\nbreak\n7=\n");
    ASSERT_TRUE(ml.Load("vzcsp", 2052));
    EXPECT_EQ(ml.CodePage(), 2052u);
    EXPECT_EQ(ml.LanguageName(), "Chinese");
    EXPECT_EQ(ml.FontFaceName(), "SimSun");
    EXPECT_EQ(ml.FontHeight(), 9u);
    EXPECT_EQ(ml.Lookup(1, "OK"), "Que");
    // The two characters "\n" in a value are turned into a real line break.
    EXPECT_EQ(ml.Lookup(2018, "x"), "line\nbreak");
    EXPECT_EQ(ml.Lookup(7, "default"), "") << "an empty value is a text, not a missing one";
    EXPECT_EQ(ml.Lookup(2, "Cancel"), "Cancel") << "a missing id gives its default";
}

TEST_F(RodezozLanguageTest, FontSettingsAreOptional) {
    MultiLanguage ml;
    ASSERT_TRUE(ml.Load(Write("a.lng", std::string(kSettings) + "[strings]\n")));
    // Without FontFace and FontHeight, the defaults are Tahoma and 8.
    EXPECT_EQ(ml.FontFaceName(), "Tahoma");
    EXPECT_EQ(ml.FontHeight(), 8u);
}

TEST_F(RodezozLanguageTest, InvalidFilesLeaveTheDefaults) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"no Language", "[settings]\nCodePage=2052\n[strings]\n1=Que\n"},
        {"no CodePage", "[settings]\nLanguage=Chinese\n[strings]\n1=Que\n"},
        {"CodePage -1 as unsigned 32", "[settings]\nCodePage=4294967295\nLanguage=C\n[strings]\n"},
        {"no strings", kSettings},
        {"no settings", "[strings]\n1=Que\n"},
        {"repeated key", std::string(kSettings) + "[strings]\n1=Que\n1=Again\n"},
        {"empty section name", std::string(kSettings) + "[]\n[strings]\n1=Que\n"},
    };
    for (const auto& c : cases) {
        MultiLanguage ml;
        // All cases reuse the name "bad.lng", and each Write overwrites the previous text.
        EXPECT_FALSE(ml.Load(Write("bad.lng", c.text))) << c.what;
        EXPECT_EQ(ml.Lookup(1, "OK"), "OK") << c.what;
        // A failed load keeps nothing from the file: the code page, language name and texts stay
        // the English defaults.
        EXPECT_EQ(ml.CodePage(), MultiLanguage::kEnglish) << c.what;
        EXPECT_EQ(ml.LanguageName(), "English") << c.what;
    }
}

TEST_F(RodezozLanguageTest, FolderSeparators) {
    Write("vzcsp_1033.lng", "[settings]\nCodePage=1033\nLanguage=English\n[strings]\n1=Okay\n");
    const struct {
        const char* what;
        std::string folder;
        bool loads;
    } cases[] = {
        // Becomes ".../" + "/" + name, which the file system accepts.
        {"trailing slash", m_dir + "/", true},
        {"plain folder", m_dir, true},
        // No "/" added after a backslash: no such file here.
        {"trailing backslash", m_dir + "\\", false},
    };
    for (const auto& c : cases) {
        MultiLanguage ml;
        // The file is looked up as folder, then "/" unless the folder already ends in '/', then
        // the name; so a trailing backslash leaves no separator.
        ml.SetPath(c.folder);
        EXPECT_EQ(ml.Load("vzcsp", 1033), c.loads) << c.what;
    }
    MultiLanguage none;
    EXPECT_FALSE(none.Load("vzcsp", 1033)) << "an empty folder fails at once";
    EXPECT_EQ(none.Lookup(1, "OK"), "OK");
}

// The dialogs' path: every text sets folder, prefix and language again. When the chosen
// language has no file, the first lookup that finds the object not yet initialised tries the
// English file; after that a failed load gives the built-in texts.
TEST_F(RodezozLanguageTest, FirstLookupFallsBackToEnglishFile) {
    Write("vzcsp_1033.lng", "[settings]\nCodePage=1033\nLanguage=English\n[strings]\n1=Okay\n");
    MultiLanguage ml;
    ml.SetPath(m_dir + "/");
    ml.SetPrefix("vzcsp");
    // No 2052 file exists, so setting the code page fails, but folder and prefix remain for the
    // first lookup.
    EXPECT_FALSE(ml.SetCodePage(2052));
    EXPECT_EQ(ml.Lookup(1, "OK"), "Okay") << "falls back to the 1033 file";
    EXPECT_EQ(ml.CodePage(), 1033u);
    // The second failure happens after the object has been initialised by the fallback load, so no
    // further fallback follows.
    EXPECT_FALSE(ml.SetCodePage(2052));
    EXPECT_EQ(ml.Lookup(1, "OK"), "OK") << "already initialised: the built-in text";
}

// These globals all use one shared object, so the path, prefix and code page set here stay in
// effect for later tests in the process.
TEST_F(RodezozLanguageTest, GlobalFunctionsReadTheChosenLanguage) {
    Write("vzcsp_2052.lng", std::string(kSettings) + "[strings]\n1=Que\n");
    wx_ml_setPath(m_dir + "/");
    wx_ml_setPrefix("vzcsp");
    wx_ml_setCodePage(2052);
    EXPECT_EQ(::__(1, "OK"), "Que");
    // ___ takes the id as a string and finds the same text as __ with the number.
    EXPECT_EQ(::___("1", "OK"), "Que");
    EXPECT_EQ(::__(2, "Cancel"), "Cancel");
    EXPECT_EQ(otrel::ml_getLanguageName(), "Chinese");
    EXPECT_EQ(otrel::ml_getCodePage(), 2052u);
    // No 1041 file exists, and the shared object is already initialised, so lookups drop to the
    // built-in texts.
    EXPECT_FALSE(otrel::ml_setCodePage(1041));
    EXPECT_EQ(::__(1, "OK"), "OK");
}

TEST_F(RodezozLanguageTest, LoadDataFromMemory) {
    MultiLanguage ml;
    EXPECT_TRUE(ml.LoadData("[settings]\nCodePage=1033\nLanguage=English\n[strings]\n5=Five\n"));
    EXPECT_EQ(ml.Lookup(5, "x"), "Five");
    // GetNumber reads the text "Five" as 0, and returns the default only when the id is missing.
    EXPECT_EQ(ml.GetNumber("5", 3), 0u) << "not a number reads as 0";
    EXPECT_EQ(ml.GetNumber("6", 3), 3u);
}

TEST(RodezozDialogTextsTest, FormatNumbersReplacesOnlyNumberMarks) {
    using rodezoz::FormatNumbers;
    // Each %d takes the next number in order: 6, then 16.
    EXPECT_EQ(FormatNumbers("of %d - %d characters", {6, 16}), "of 6 - 16 characters");
    // Only %d is replaced, and only while numbers are left; %s, %n and %% stay as written, and the
    // second %d, which has no number, stays too.
    EXPECT_EQ(FormatNumbers("%s %n %d%% %d", {3}), "%s %n 3%% %d")
        << "texts from files are never printf formats";
}

TEST(RodezozConversionTest, WideAndNarrowRoundTrip) {
    EXPECT_EQ(otrel::ToStringA(L"abc", 1), "abc");
    EXPECT_EQ(otrel::ToStringW("abc", 1), L"abc");
    // 5000 characters convert whole in both directions, with no fixed-size buffer cutting them.
    EXPECT_EQ(otrel::ToStringA(std::wstring(5000, L'x'), 1), std::string(5000, 'x'));
}

}  // namespace
