/*
 * Tests for CIniFile, the INI reader and writer. LoadFile splits a file into header comments,
 * keys, values and key comments, SaveFile writes them back with "\r\n" endings, and the Store and
 * Lookup families read and change the data in memory. Each file test first writes its input to one
 * fixed path in /tmp, so these tests share that file and must not run in parallel.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TestHelpers.h"
#include "runtime/CIniFile.h"

namespace {

// Shared by every test here, so each one rewrites it before loading.
const std::string kPath = "/tmp/rt_keyvalue.ini";

// Opens in binary mode and truncates, so "\r\n" reaches the parser as written and nothing from an
// earlier test is left over.
void WriteFile(const std::string& text) {
    std::ofstream out(kPath, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(CIniFileTest, ValuesBeforeFirstKeyAndRoundTrip) {
    // "v1=a" comes before any "[...]" line, so it lands in a key with an empty name that counts as
    // key 0.
    WriteFile("v1=a\n[K]\r\nv2=b\n");
    CIniFile ini(kPath);
    ASSERT_TRUE(ini.LoadFile());
    EXPECT_EQ(ini.KeyCount(), 2u);
    EXPECT_EQ(ini.KeyNameAt(0), "");
    EXPECT_EQ(ini.Lookup("", "v1", "-"), "a");
    EXPECT_EQ(ini.Lookup("k", "V2", "-"), "b");  // names fold case
    ASSERT_TRUE(ini.SaveFile());
    // The empty-named key is saved as "[]", and every line and key block ends in "\r\n" even
    // though the input used "\n".
    EXPECT_EQ(ReadFileText(kPath), "[]\r\nv1=a\r\n\r\n[K]\r\nv2=b\r\n\r\n");
}

TEST(CIniFileTest, LineGrammar) {
    WriteFile(
        "#head\n;second\n[K]\nbare line\n a = b \nx=1;2#3\nc;omment=no\n[odd]name]\n"
        "junk]x[y\n[k]\nafter=dup\n\r\n");
    CIniFile ini(kPath);
    ASSERT_TRUE(ini.LoadFile());
    EXPECT_EQ(ini.HeaderCommentAt(0), "head");
    EXPECT_EQ(ini.HeaderCommentAt(1), "second");
    EXPECT_EQ(ini.ValueNameAt("K", 0), "bare line");
    // A line without '=' is a value whose name is the whole line and whose value is empty.
    EXPECT_EQ(ini.Lookup("K", "bare line", "-"), "");
    // Spaces around names and values are kept exactly, so the name must be looked up with its
    // spaces.
    EXPECT_EQ(ini.Lookup("K", " a ", "-"), " b ");
    EXPECT_EQ(ini.Lookup("K", "x", "-"), "1;2#3");
    // The line "c;omment=no" becomes a key comment holding the text after its ';', not a value.
    EXPECT_EQ(ini.KeyCommentAt("K", 0), "omment=no");
    // The key name runs up to the last ']', so "[odd]name]" gives "odd]name".
    EXPECT_EQ(ini.KeyNameAt(1), "odd]name");
    EXPECT_EQ(ini.KeyCount(), 3u);  // "junk]x[y" has no "]" after its "["
    EXPECT_EQ(ini.KeyNameAt(2), "k");
    EXPECT_EQ(ini.Lookup("K", "after", "-"), "dup");  // the first key of the folded name
    EXPECT_EQ(ini.ValueCount(2u), 0u);
    ASSERT_TRUE(ini.SaveFile());
    std::string saved = ReadFileText(kPath);
    EXPECT_NE(saved.find("[K]\r\n;omment=no\r\nbare line\r\n a = b \r\n"), std::string::npos);
    EXPECT_NE(saved.find("[k]\r\n\r\n"), std::string::npos);
}

TEST(CIniFileTest, NonPrintableFirstCharacterStopsLoad) {
    // A tab, or byte 0xEF read as a signed char (-17), at the start of a line makes LoadFile fail
    // and print that code.
    for (auto [text, code] : {std::pair<std::string, std::string>{"[A]\nv=1\n\tx=2\n", "9"},
                              {"[A]\nv=1\n\xEFx=2\n", "-17"}}) {
        WriteFile(text);
        CIniFile ini(kPath);
        StderrCapture err;
        EXPECT_FALSE(ini.LoadFile());
        EXPECT_EQ(err.Text(), "Failing on char " + code + "\n");
        EXPECT_EQ(ini.Lookup("A", "v", "-"), "1");  // what came before stays
    }
    CIniFile missing("/tmp/rt_none/x.ini");
    EXPECT_FALSE(missing.LoadFile());
    EXPECT_FALSE(missing.SaveFile());
    WriteFile(";only\n;comments\n");
    CIniFile comments(kPath);
    // A file of comments only fails to load, but its header comments are still kept.
    EXPECT_FALSE(comments.LoadFile());
    EXPECT_EQ(comments.HeaderCommentAt(1), "comments");
}

TEST(CIniFileTest, TypedLookupsAndStores) {
    CIniFile ini;
    // With its last argument false, Store does not create a missing key, so it fails and KeyCount
    // stays 0.
    EXPECT_FALSE(ini.Store("K", "v", "1", false));
    EXPECT_EQ(ini.KeyCount(), 0u);
    EXPECT_TRUE(ini.StoreInt("K", "n", -42));
    EXPECT_TRUE(ini.StoreDouble("K", "d", 2.5));
    EXPECT_TRUE(ini.StoreFormatted("K", "f", "%s-%d", "x", 7));
    EXPECT_TRUE(ini.Store("K", "mixed", "12abc"));
    EXPECT_TRUE(ini.Store("K", "letters", "abc"));
    EXPECT_EQ(ini.LookupInt("K", "n", 0), -42);
    // StoreDouble writes the value with six decimals, so 2.5 reads back as "2.500000".
    EXPECT_EQ(ini.Lookup("K", "d", ""), "2.500000");
    EXPECT_EQ(ini.Lookup("K", "f", ""), "x-7");
    // LookupInt reads the leading digits ("12abc" gives 12), returns 0 for text with no digits,
    // and returns the default only when the value is missing.
    EXPECT_EQ(ini.LookupInt("K", "mixed", 5), 12);
    EXPECT_EQ(ini.LookupInt("K", "letters", 5), 0);
    EXPECT_EQ(ini.LookupInt("K", "none", 5), 5);
    // Even a missing value gives the default rounded to six decimals: 1/3 comes back as 0.333333.
    EXPECT_DOUBLE_EQ(ini.LookupDouble("K", "none", 1.0 / 3), 0.333333);
    int a = 0, b = 0;
    ini.Store("K", "pair", "3 4");
    EXPECT_EQ(ini.LookupScan("K", "pair", "%d %d", &a, &b), 2);
    EXPECT_EQ(a + b, 7);
    EXPECT_EQ(ini.LookupScan("K", "none", "%d", &a), 0);
    std::string longText(5000, 'q');
    EXPECT_TRUE(ini.StoreFormatted("K", "long", "%s", longText.c_str()));
    // StoreFormatted keeps at most 2047 characters of its result, so 5000 'q's are stored as 2047.
    EXPECT_EQ(ini.Lookup("K", "long", "").size(), 2047u);

    // StoreAt only replaces existing values: an index equal to the value count is out of range.
    EXPECT_FALSE(ini.StoreAt(0, ini.ValueCount(0u), "x"));
    EXPECT_TRUE(ini.StoreAt(0, 0, "9"));
    EXPECT_EQ(ini.ValueAt(0, 0, "-"), "9");
    EXPECT_EQ(ini.ValueAt(5, 0, "-"), "-");
    EXPECT_EQ(ini.FindValueIndex(9, "n"), -1);
}

TEST(CIniFileTest, RemovalsAndComments) {
    CIniFile ini;
    // The two names fold to the same key. Store puts "first" into key 0, while the comment goes to
    // key 1 by index.
    ini.AppendKey("Dup");
    ini.AppendKey("dup");
    ini.Store("dup", "v", "first");
    EXPECT_TRUE(ini.AddKeyComment(1u, "second's"));
    // RemoveKey deletes the first key that matches; the former key 1 moves to index 0 with its
    // comment and no values.
    EXPECT_TRUE(ini.RemoveKey("DUP"));
    EXPECT_EQ(ini.FindKeyIndex("dup"), 0);
    EXPECT_EQ(ini.KeyCommentAt("dup", 0), "second's");
    EXPECT_EQ(ini.ValueCount("dup"), 0u);
    EXPECT_FALSE(ini.RemoveKey("none"));
    ini.Store("dup", "a", "1");
    ini.Store("dup", "b", "2");
    // Value names fold case too, so "A" removes "a"; after that, "b" moves to index 0.
    EXPECT_TRUE(ini.RemoveValue("dup", "A"));
    EXPECT_EQ(ini.ValueNameAt(0u, 0), "b");
    EXPECT_FALSE(ini.RemoveValue("dup", "a"));
    EXPECT_EQ(ini.KeyCommentCount("dup"), 1u);
    EXPECT_TRUE(ini.RemoveKeyComment("dup", 0));
    EXPECT_FALSE(ini.RemoveKeyComment("dup", 0));
    EXPECT_FALSE(ini.AddKeyComment("none", "x"));
    EXPECT_TRUE(ini.ClearKeyComments(0u));
    EXPECT_FALSE(ini.ClearKeyComments("none"));
    ini.AddHeaderComment("h");
    EXPECT_TRUE(ini.RemoveHeaderComment(0));
    EXPECT_FALSE(ini.RemoveHeaderComment(0));
    // A header comment index out of range reads as an empty string.
    EXPECT_EQ(ini.HeaderCommentAt(0), "");
    ini.Clear();
    EXPECT_EQ(ini.KeyCount(), 0u);
}

}  // namespace
