/*
 * Tests the INI reader through IniFile's loading, lookup and output, and its two text helpers.
 * OutputOf uses Output's two calls: a null buffer to get the size, then a buffer of that size to
 * fill.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/IniFile.h"
#include "runtime/IniText.h"

using otrel::IniFile;
using otrel::IniSection;
using otrel::kIniMissingKey;

namespace {

std::string OutputOf(const IniFile& ini) {
    // Output(nullptr) gives the size including the closing NUL: 11 for the 10 characters
    // "[a]\r\nb=1\r\n". A result of 0 means there is nothing to write.
    long size = ini.Output(nullptr);
    if (size == 0) return "";
    // The buffer starts filled with 'X', so the check on its last byte proves that Output wrote
    // the NUL itself.
    std::vector<char> buffer(static_cast<size_t>(size), 'X');
    EXPECT_EQ(ini.Output(buffer.data()), size);
    EXPECT_EQ(buffer.back(), '\0');
    return std::string(buffer.data(), buffer.size() - 1);
}

TEST(IniTextTest, TrimAndReplace) {
    std::string t = " \t a b \r";
    // Mode 1 strips only leading blanks and mode 2 only trailing ones, \r included; mode 3 leaves
    // an all-blank string unchanged.
    otrel::RemoveSpaceChar(t, 1);
    EXPECT_EQ(t, "a b \r");
    otrel::RemoveSpaceChar(t, 2);
    EXPECT_EQ(t, "a b");
    std::string blanks = " \t\r ";
    otrel::RemoveSpaceChar(blanks, 3);
    EXPECT_EQ(blanks, " \t\r ");
    std::string runs = "a\\\\\\\\b";
    // A run of four backslashes ends up as one, yet the growing replacement below is applied only
    // once.
    otrel::ReplaceString(runs, "\\\\", "\\");
    EXPECT_EQ(runs, "a\\b");
    std::string grows = "xax";
    otrel::ReplaceString(grows, "a", "aa");  // must end
    EXPECT_EQ(grows, "xaax");
}

TEST(IniFileTest, SectionsReopenAndOutputOrder) {
    IniFile ini;
    ASSERT_TRUE(ini.Load("[s]\nk=1\n[t]\n[s]\nj=2\n"));
    ASSERT_NE(ini.GetSection("s"), nullptr);
    ASSERT_NE(ini.GetSection("t"), nullptr);
    EXPECT_EQ(ini.GetSection("S"), nullptr);
    EXPECT_EQ(ini.GetSection("s")->GetString("j"), "2");
    EXPECT_EQ(ini.GetSection("s")->GetString("J"), kIniMissingKey);
    // Reopening [s] adds to the same section, and lookups match case. Keys come out sorted, so "j"
    // comes before "k" though k was read first.
    EXPECT_EQ(OutputOf(ini), "[s]\r\nj=2\r\nk=1\r\n[t]\r\n");
}

TEST(IniFileTest, LineForms) {
    IniFile ini;
    // Text after "]" is dropped, and comment lines and lines without '=' are skipped. Keys are
    // trimmed and split at the first '=', and an empty key is allowed.
    ASSERT_TRUE(
        ini.Load("[ a ]x\n   ; indented comment\nno equals here\n  key  =  v  \r\n"
                 "a = b=c\n   \n  =empty key\n"));
    IniSection* s = ini.GetSection(" a ");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetString("key"), "  v  \r");  // values are taken as they stand
    EXPECT_EQ(s->GetString("a"), " b=c");
    EXPECT_EQ(s->GetString(""), "empty key");
    EXPECT_EQ(s->GetKeys().size(), 3u);
}

TEST(IniFileTest, EscapesInValues) {
    struct Case {
        const char* raw;
        const char* value;
    } cases[] = {
        {"a\\nb", "a\nb"},      {"a\\tb", "a\tb"},   {"a\\rb", "a\rb"},     {"a\\\\nb", "a\\nb"},
        {"a\\\\\\\\b", "a\\b"}, {"a\x01z", "a\\rz"}, {"\\\\r\\t", "\\r\t"},
    };
    for (const Case& c : cases) {
        IniFile ini;
        ASSERT_TRUE(ini.Load((std::string("[e]\nk=") + c.raw).c_str())) << c.raw;
        EXPECT_EQ(ini.GetSection("e")->GetString("k"), c.value) << c.raw;
    }
    IniFile ini;  // keys and section names are never unescaped
    ASSERT_TRUE(ini.Load("[s\\n]\nk\\t=1"));
    EXPECT_EQ(ini.GetSection("s\\n")->GetString("k\\t"), "1");
}

TEST(IniFileTest, RejectedLinesAndKeptContent) {
    IniFile ini;
    ASSERT_TRUE(ini.Load("[s]\nk=1"));  // last line without a line feed, once
    // A const char* is loaded as text and a std::string as a path; both failures keep the earlier
    // content.
    EXPECT_FALSE(ini.Load(""));
    EXPECT_FALSE(ini.Load(std::string("/tmp/rt_no_such.ini")));
    EXPECT_EQ(ini.GetSection("s")->GetString("k"), "1");  // both kept the content
    // A repeated key fails the load but keeps what was read before it.
    EXPECT_FALSE(ini.Load("[a]\nx=1\nx=2\n[b]\n"));       // repeated key stops the load
    EXPECT_EQ(ini.GetSection("a")->GetString("x"), "1");
    EXPECT_EQ(ini.GetSection("b"), nullptr);
    EXPECT_FALSE(ini.Load("[]\n"));
    EXPECT_FALSE(ini.Load("k=1\n[s]\n"));  // a key needs a section
    EXPECT_TRUE(ini.Load("[open\n[s]"));   // no closing bracket: ignored
    // A successful load replaces all earlier sections.
    EXPECT_EQ(ini.SectionCount(), 1u);
}

TEST(IniFileTest, FileWithCrLfRoundTrip) {
    const std::string path = "/tmp/rt_lang.lng";
    {
        std::ofstream out(path, std::ios::binary);
        out << "\r\n[English]\r\n1001=Enter PIN\\n\r\n#c\r\n\r\n7=seven\r\n";
    }
    IniFile ini;
    ASSERT_TRUE(ini.Load(path));
    IniSection* s = ini.GetSection("English");
    ASSERT_NE(s, nullptr);
    // Values from a CRLF file keep their \r, and numeric keys are looked up as their text.
    EXPECT_EQ(s->GetString(1001), "Enter PIN\n\r");
    EXPECT_EQ(s->GetString(7UL), "seven\r");
    EXPECT_EQ(s->GetString(8UL), kIniMissingKey);
    // Written back without escaping, then read again.
    IniFile out;
    IniSection* w = out.CreateSection("w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(out.CreateSection("w"), w);
    EXPECT_EQ(out.CreateSection(""), nullptr);
    // 4294967295 is stored as the key "-1", so the text key "-1" counts as a duplicate; SetString
    // still overwrites it.
    EXPECT_TRUE(w->AddKeyValue(4294967295UL, "minus one"));
    EXPECT_FALSE(w->AddKeyValue("-1", "again"));
    EXPECT_TRUE(w->SetString("-1", "changed"));
    EXPECT_EQ(OutputOf(out), "[w]\r\n-1=changed\r\n");
    IniFile back;
    ASSERT_TRUE(back.Load(OutputOf(out).c_str()));
    EXPECT_EQ(back.GetSection("w")->GetString(4294967295UL), "changed\r");
}

TEST(IniFileTest, OutputSizes) {
    IniFile ini;
    EXPECT_EQ(ini.Output(nullptr), 0);
    ini.CreateSection("a")->AddKeyValue("b", "1");
    EXPECT_EQ(ini.Output(nullptr), 11);
    EXPECT_EQ(OutputOf(ini), "[a]\r\nb=1\r\n");
}

}  // namespace
