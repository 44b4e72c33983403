// Attributes, the object base, the token object block, data, mechanism and container objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>

#include "TestSlot.h"
#include "object/CAESKeyObj.h"
#include "object/CDESKeyObj.h"
#include "object/CGenericSKObj.h"
#include "object/CP11Obj_Cert.h"
#include "object/CP11Obj_Container.h"
#include "object/CP11Obj_Data.h"
#include "object/CP11Obj_Mech.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "object/TokenObjectBlock.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/TestBytes.h"

using hmtest::Hex;
using hmtest::Str;

namespace {

// Not const, because CK_ATTRIBUTE holds a non-const pointer to its value; at namespace scope their
// addresses stay valid for every template built from them.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// A data object created as the slot does: defaults, then the template.
std::unique_ptr<CP11Obj_Data> MakeData(std::vector<CK_ATTRIBUTE> tmpl) {
    // Slot id 1 joins the live ScopedSlot only when that slot also has id 1; with none alive the
    // object gets no slot. EXPECT is used rather than ASSERT, since gtest's ASSERT macros need a
    // function returning void.
    auto obj = std::make_unique<CP11Obj_Data>(1);
    AttachToScopedSlot(*obj);
    EXPECT_EQ(obj->InitDefaultAttrs(), CKR_OK);
    EXPECT_EQ(obj->ApplyTemplate(tmpl.data(), CK_ULONG(tmpl.size())), CKR_OK);
    return obj;
}

// Copies the block out so tests compare plain vectors; a failed build leaves block null and size
// 0, which gives an empty vector besides the recorded failure.
std::vector<CK_BYTE> BlockOf(CP11ObjBase& obj) {
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    EXPECT_TRUE(obj.BuildObjBlock(&block, &size, false));
    return std::vector<CK_BYTE>(block, block + size);
}

// A missing attribute reads as the two bytes DE AD, so an absent attribute cannot pass for an
// empty one in comparisons against expected values.
std::vector<CK_BYTE> ValueOf(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attr = obj.GetAttr(type);
    return attr ? std::vector<CK_BYTE>(attr->Value(), attr->Value() + attr->Length())
                : std::vector<CK_BYTE>{0xDE, 0xAD};
}

}  // namespace

TEST(ObjAttr, BufferReuseAndGrowth) {
    // The owner is passed so that value changes mark it modified, as the check after the error
    // cases shows.
    CP11ObjBase owner(1);
    CP11ObjAttr attr(&owner, CKA_LABEL, nullptr, 0);
    std::vector<CK_BYTE> v20(20, 1), v8(8, 2), v32(32, 3);
    ASSERT_EQ(attr.SetValue(v20.data(), 20), CKR_OK);
    const CK_BYTE* buffer = attr.Value();
    // Emptying the value keeps the buffer: the pointer taken after the 20-byte value is unchanged.
    ASSERT_EQ(attr.SetValue(nullptr, 0), CKR_OK);
    EXPECT_EQ(attr.Length(), 0u);
    EXPECT_EQ(attr.Value(), buffer);
    // An 8-byte value fits the kept 20-byte buffer, so no new one is taken.
    ASSERT_EQ(attr.SetValue(v8.data(), 8), CKR_OK);
    EXPECT_EQ(attr.Value(), buffer);  // reused
    // 32 bytes exceed the 20-byte buffer, so it must grow; only length and content are checked
    // here, not the pointer.
    ASSERT_EQ(attr.SetValue(v32.data(), 32), CKR_OK);
    EXPECT_EQ(attr.Length(), 32u);
    EXPECT_EQ(attr.Value()[31], 3);
    // A null value with a non-zero length is refused and leaves the stored 32 bytes as they were.
    EXPECT_EQ(attr.SetValue(nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(attr.Length(), 32u);
    EXPECT_EQ(attr.SetAttribute(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(attr.Type(), CKA_LABEL);
    EXPECT_TRUE(owner.IsModified());

    // A kept buffer holds no trace of a longer or emptied value (it may be key material).
    ASSERT_EQ(attr.SetValue(v8.data(), 8), CKR_OK);
    // Shrinking from 32 to 8 bytes must leave bytes 8 to 31 of the kept buffer zeroed.
    EXPECT_EQ(std::vector<CK_BYTE>(attr.Value() + 8, attr.Value() + 32),
              std::vector<CK_BYTE>(24, 0));
    ASSERT_EQ(attr.SetValue(nullptr, 0), CKR_OK);
    // Emptying zeroes all 32 bytes of the buffer, not just the first eight.
    EXPECT_EQ(std::vector<CK_BYTE>(attr.Value(), attr.Value() + 32), std::vector<CK_BYTE>(32, 0));
}

TEST(ObjAttr, EqualityRules) {
    // The same number 1 in a 4-byte and an 8-byte form; eightHigh differs only by a bit in its
    // upper four bytes.
    const uint32_t four = 1;
    const CK_ULONG eight = 1, eightHigh = 0x100000001UL;
    // IsEqual is called on the stored side, and the rows show it is not symmetric: a 4-byte stored
    // class equals an 8-byte template of the same number, an 8-byte stored class does not equal a
    // 4-byte template, and for a serial number the differing widths alone make the values unequal.
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        std::vector<CK_BYTE> stored, tmpl;
        bool equal;
    } cases[] = {
        {CKA_CLASS,
         {(CK_BYTE*)&four, (CK_BYTE*)&four + 4},
         {(CK_BYTE*)&eight, (CK_BYTE*)&eight + 8},
         true},
        {CKA_CLASS,
         {(CK_BYTE*)&four, (CK_BYTE*)&four + 4},
         {(CK_BYTE*)&eightHigh, (CK_BYTE*)&eightHigh + 8},
         false},
        {CKA_CLASS,
         {(CK_BYTE*)&eight, (CK_BYTE*)&eight + 8},
         {(CK_BYTE*)&four, (CK_BYTE*)&four + 4},
         false},
        {CKA_SERIAL_NUMBER,
         {(CK_BYTE*)&four, (CK_BYTE*)&four + 4},
         {(CK_BYTE*)&eight, (CK_BYTE*)&eight + 8},
         false},
        {CKA_LABEL, Str("abcd"), Str("abcdXXXX"), false},
        {CKA_LABEL, Str("abcd"), Str("abcd"), true},
        {CKA_LABEL, {}, {}, true},
    };
    // Owner-less attributes; a failing row prints its type in hex.
    for (const auto& c : cases) {
        CP11ObjAttr stored(nullptr, c.type, c.stored.data(), CK_ULONG(c.stored.size()));
        CP11ObjAttr tmpl(nullptr, c.type, c.tmpl.data(), CK_ULONG(c.tmpl.size()));
        EXPECT_EQ(stored.IsEqual(tmpl), c.equal) << std::hex << c.type;
    }
    // The same one-byte value under two different types compares unequal, so the type takes part
    // in equality.
    CP11ObjAttr a(nullptr, CKA_LABEL, "x", 1), b(nullptr, CKA_ID, "x", 1);
    EXPECT_FALSE(a.IsEqual(b));
}

TEST(ObjBase, TemplatesAndClassDefaults) {
    // Defaults are set first, so class, token and private are present without being in the
    // template.
    auto data = MakeData({{CKA_LABEL, (void*)"abc", 3}});
    EXPECT_FALSE(data->IsPrivate());
    EXPECT_FALSE(data->IsOnToken());
    EXPECT_EQ(data->GetAttr(CKA_CLASS)->ULONGValue(), CKO_DATA);
    EXPECT_EQ(ValueOf(*data, CKA_LABEL), Str("abc"));
    EXPECT_EQ(data->GetTypeName(), "Data Object");

    CK_BYTE modulus[4] = {1, 2, 3, 4};
    CK_ATTRIBUTE bad[] = {{CKA_MODULUS, modulus, 4}};
    // A data object refuses attributes it does not carry (a modulus, an SM2 coordinate, a check
    // value) as inconsistent, not as incomplete.
    EXPECT_EQ(data->ApplyTemplate(bad, 1), CKR_TEMPLATE_INCONSISTENT);
    CK_ATTRIBUTE sm2x[] = {{CKA_SM2_X, modulus, 4}};
    EXPECT_EQ(data->ApplyTemplate(sm2x, 1), CKR_TEMPLATE_INCONSISTENT);
    CK_ATTRIBUTE checkValue[] = {{CKA_CHECK_VALUE, modulus, 4}};
    EXPECT_EQ(data->ApplyTemplate(checkValue, 1), CKR_TEMPLATE_INCONSISTENT);
    // Length 3 takes the terminating NUL of "c1" along, so the stored name is three bytes, as the
    // expected value built from std::string("c1", 3) shows.
    CK_ATTRIBUTE vendor[] = {{CKA_CONTAINER_NAME, (void*)"c1", 3}, {CKA_TOKEN, &kTrue, 1}};
    ASSERT_EQ(data->ApplyTemplate(vendor, 2), CKR_OK);
    EXPECT_EQ(ValueOf(*data, CKA_CONTAINER_NAME), Str(std::string("c1", 3)));
    EXPECT_TRUE(data->IsOnToken());
    // The vendor attribute is kept with the object's block.
    ASSERT_EQ(data->SetObjId(5), CKR_OK);
    CK_ATTRIBUTE found;
    const auto block = BlockOf(*data);
    // FindAttrInBlock scans the written records by type, so finding it proves the vendor attribute
    // is written out, not only held in memory.
    EXPECT_TRUE(FindAttrInBlock(block.data(), CK_ULONG(block.size()), CKA_CONTAINER_NAME, &found));

    CP11Obj_Mech mech(1);
    AttachToScopedSlot(mech);
    ASSERT_EQ(mech.InitDefaultAttrs(), CKR_OK);
    // The mechanism object's defaults hold CKA_MECHANISM_TYPE, but with an empty value.
    EXPECT_EQ(mech.GetAttr(CKA_MECHANISM_TYPE)->Length(), 0u);
    EXPECT_EQ(mech.GetTypeName(), "Mech Object");

    CP11ObjBase base(1);
    // The bare base has no class defaults, and holding no attributes it refuses a template as
    // incomplete; SetObjId also fails on it.
    EXPECT_EQ(base.InitDefaultAttrs(), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(base.ApplyTemplate(vendor, 2), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(base.SetObjId(1), CKR_GENERAL_ERROR);
    CK_ATTRIBUTE dup[] = {{CKA_LABEL, (void*)"a", 1}, {CKA_LABEL, (void*)"b", 1}};
    // Two entries of one type make AddAttrs fail, and a count of zero is refused; the empty map
    // afterwards shows neither call left an attribute behind.
    EXPECT_EQ(base.AddAttrs(dup, 2), CKR_GENERAL_ERROR);
    EXPECT_EQ(base.ResetAttrs(dup, 0), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(base.GetAttrs().empty());
}

TEST(ObjBase, GetAttributeValueRules) {
    CAESKeyObj key(1);
    AttachToScopedSlot(key);
    ASSERT_EQ(key.InitDefaultAttrs(), CKR_OK);
    CK_BYTE value[16] = {0};
    // A 16-byte value marked sensitive, so reads of CKA_VALUE must be refused from here on.
    CK_ATTRIBUTE tmpl[] = {{CKA_VALUE, value, 16}, {CKA_SENSITIVE, &kTrue, 1}};
    ASSERT_EQ(key.ApplyTemplate(tmpl, 2), CKR_OK);

    CK_ULONG cls = 0;
    CK_BYTE label[8];
    CK_BYTE out[16];
    // One call mixes an absent type, a sensitive value, a readable class and the default empty
    // label; the call goes on past failed entries, and here it reports CKR_ATTRIBUTE_TYPE_INVALID
    // even though a sensitive entry is among them.
    CK_ATTRIBUTE get[] = {{CKA_MODULUS, nullptr, 0},
                          {CKA_VALUE, out, 16},
                          {CKA_CLASS, &cls, sizeof(cls)},
                          {CKA_LABEL, label, 8}};
    EXPECT_EQ(key.GetAttributeValue(get, 4), CKR_ATTRIBUTE_TYPE_INVALID);
    // Each refused entry gets CK_UNAVAILABLE_INFORMATION as its length, while the class is still
    // written and the empty label reports length 0.
    EXPECT_EQ(get[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(get[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(cls, CKO_SECRET_KEY);
    EXPECT_EQ(get[3].ulValueLen, 0u);
    // Asked alone, the sensitive value gives CKR_ATTRIBUTE_SENSITIVE.
    EXPECT_EQ(key.GetAttributeValue(&get[1], 1), CKR_ATTRIBUTE_SENSITIVE);

    CK_ULONG small = 0;
    // The class is held as 8 bytes here, so a 4-byte buffer is too small and reports 8, the same
    // length a null-buffer query gets.
    CK_ATTRIBUTE shortBuf[] = {{CKA_CLASS, &small, 4}, {CKA_CLASS, nullptr, 0}};
    EXPECT_EQ(key.GetAttributeValue(shortBuf, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortBuf[0].ulValueLen, 8u);
    EXPECT_EQ(shortBuf[1].ulValueLen, 8u);

    // Non-extractable keys hide their value too.
    CAESKeyObj hidden(1);
    AttachToScopedSlot(hidden);
    ASSERT_EQ(hidden.InitDefaultAttrs(), CKR_OK);
    // Extractable false hides the value just as sensitive true does.
    CK_ATTRIBUTE noExtract[] = {{CKA_VALUE, value, 16}, {CKA_EXTRACTABLE, &kFalse, 1}};
    ASSERT_EQ(hidden.ApplyTemplate(noExtract, 2), CKR_OK);
    CK_ATTRIBUTE getValue = {CKA_VALUE, out, 16};
    EXPECT_EQ(hidden.GetAttributeValue(&getValue, 1), CKR_ATTRIBUTE_SENSITIVE);
}

TEST(ObjBase, SM2CoordinatesFromThePoint) {
    CP11ObjBase key(1);
    // A 65-byte uncompressed point, 0x04 then 32 bytes of X and 32 of Y, stored as CKA_MODULUS;
    // bytes 1 to 64 hold 1 to 64 so each coordinate's slice can be told apart.
    std::vector<CK_BYTE> point(65);
    point[0] = 0x04;
    for (int i = 1; i < 65; ++i) point[i] = CK_BYTE(i);
    CK_ATTRIBUTE attrs[] = {{CKA_MODULUS, point.data(), 65}};
    ASSERT_EQ(key.AddAttrs(attrs, 1), CKR_OK);
    CK_BYTE x[32], y[32], tiny[8];
    // The coordinates are cut from the point on read: X from bytes 1 to 32, Y from 33 to 64, and a
    // null buffer learns their 32-byte length.
    CK_ATTRIBUTE get[] = {{CKA_SM2_X, x, 32}, {CKA_SM2_Y, y, 32}, {CKA_SM2_X, nullptr, 0}};
    ASSERT_EQ(key.GetAttributeValue(get, 3), CKR_OK);
    EXPECT_EQ(std::vector<CK_BYTE>(x, x + 32),
              std::vector<CK_BYTE>(point.begin() + 1, point.begin() + 33));
    EXPECT_EQ(std::vector<CK_BYTE>(y, y + 32),
              std::vector<CK_BYTE>(point.begin() + 33, point.end()));
    EXPECT_EQ(get[2].ulValueLen, 32u);
    // An 8-byte buffer is short of the 32-byte coordinate.
    CK_ATTRIBUTE shortBuf = {CKA_SM2_X, tiny, 8};
    EXPECT_EQ(key.GetAttributeValue(&shortBuf, 1), CKR_BUFFER_TOO_SMALL);

    // Without a point to cut from, a coordinate is an invalid type rather than an empty value.
    CP11ObjBase noPoint(1);
    CK_ATTRIBUTE label[] = {{CKA_LABEL, (void*)"k", 1}};
    ASSERT_EQ(noPoint.AddAttrs(label, 1), CKR_OK);
    CK_ATTRIBUTE getX = {CKA_SM2_X, x, 32};
    EXPECT_EQ(noPoint.GetAttributeValue(&getX, 1), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(ObjBase, SetAttrsRefusesFixedAndOneWayChanges) {
    CAESKeyObj key(1);
    AttachToScopedSlot(key);
    ASSERT_EQ(key.InitDefaultAttrs(), CKR_OK);
    // Turning sensitive on and extractable off are allowed; the cases below show that reversing
    // either is refused.
    CK_ATTRIBUTE sensitive[] = {{CKA_SENSITIVE, &kTrue, 1}, {CKA_EXTRACTABLE, &kFalse, 1}};
    ASSERT_EQ(key.SetAttrs(sensitive, 2), CKR_OK);
    CK_ULONG cls = CKO_DATA;
    CK_BYTE value[16] = {0};
    // On this key only the label may change; class, value, private, token, key index and
    // certificate category are read-only, and an attribute the key lacks makes the template
    // incomplete.
    struct Case {
        CK_ATTRIBUTE attr;
        CK_RV rv;
    } cases[] = {
        {{CKA_LABEL, (void*)"new", 3}, CKR_OK},
        {{CKA_CLASS, &cls, sizeof(cls)}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_VALUE, value, 16}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_PRIVATE, &kFalse, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_SENSITIVE, &kFalse, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_EXTRACTABLE, &kTrue, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_TOKEN, &kTrue, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_KEY_INDEX, value, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_CERTIFICATE_CATEGORY, &cls, sizeof(cls)}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_APPLICATION, (void*)"x", 1}, CKR_TEMPLATE_INCOMPLETE},
    };
    // Each entry is tried alone, so one refusal cannot hide another.
    for (auto& c : cases) EXPECT_EQ(key.SetAttrs(&c.attr, 1), c.rv) << std::hex << c.attr.type;
    EXPECT_EQ(ValueOf(key, CKA_LABEL), Str("new"));
    // The refused private change left the key private.
    EXPECT_TRUE(key.IsPrivate());

    CK_ATTRIBUTE frozen[] = {{CKA_MODIFIABLE, &kFalse, 1}};
    // Once modifiable is false, even the label that changed above becomes read-only.
    ASSERT_EQ(key.SetAttrs(frozen, 1), CKR_OK);
    CK_ATTRIBUTE relabel[] = {{CKA_LABEL, (void*)"again", 5}};
    EXPECT_EQ(key.SetAttrs(relabel, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(key.SetAttrs(nullptr, 0), CKR_ARGUMENTS_BAD);
}

// An entry refused part way through a template undoes the entries before it: the object
// shows no change the caller was told failed (and a later write would store it).
TEST(ObjBase, RefusedChangeLeavesTheObjectAsItWas) {
    // One object serves every case, which holds only because each refused call is expected to
    // restore it completely.
    auto obj = MakeData({{CKA_LABEL, (void*)"old", 3}, {CKA_VALUE, (void*)"v", 1}});
    CK_ULONG cls = CKO_DATA, wide = 0;
    // Wrong size is an 8-byte value for a one-byte boolean; absent is a vendor type the data
    // object does not carry.
    struct Case {
        const char* name;
        CK_ATTRIBUTE last;
        CK_RV rv;
    } cases[] = {
        {"read-only", {CKA_CLASS, &cls, sizeof(cls)}, CKR_ATTRIBUTE_READ_ONLY},
        {"wrong size", {CKA_MODIFIABLE, &wide, sizeof(wide)}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"absent", {CKA_VENDOR_DEFINED + 5, (void*)"x", 1}, CKR_TEMPLATE_INCOMPLETE},
    };
    for (auto& c : cases) {
        // Before its failing last entry the template changes the label twice, sets private and
        // empties the value; the checks expect the state from before the call ("old", "v", private
        // 0), not from any step inside it.
        CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, (void*)"new", 3},
                               {CKA_PRIVATE, &kTrue, 1},
                               {CKA_VALUE, nullptr, 0},
                               {CKA_LABEL, (void*)"newer", 5},
                               c.last};
        EXPECT_EQ(obj->SetAttrs(tmpl, 5), c.rv) << c.name;
        EXPECT_EQ(ValueOf(*obj, CKA_LABEL), Str("old")) << c.name;
        EXPECT_EQ(ValueOf(*obj, CKA_VALUE), Str("v")) << c.name;
        // Private is stored as the single byte 0, its default.
        EXPECT_EQ(ValueOf(*obj, CKA_PRIVATE), std::vector<CK_BYTE>{0}) << c.name;
        EXPECT_FALSE(obj->IsPrivate()) << c.name;
    }
}

// Any non-zero byte is true for every boolean: a private flag of 0x02 makes a private object
// on creation and on change, reads back as 1, cannot be turned off, and a longer value is refused.
TEST(ObjBase, EveryNonZeroBooleanByteIsTrue) {
    CK_BYTE two = 0x02, ff = 0xFF;
    // 0x02 and 0xFF both count as true, and the stored private byte is normalised to 1.
    auto created = MakeData({{CKA_TOKEN, &two, 1}, {CKA_PRIVATE, &ff, 1}});
    EXPECT_TRUE(created->IsPrivate());
    EXPECT_TRUE(created->IsOnToken());
    EXPECT_EQ(ValueOf(*created, CKA_PRIVATE), std::vector<CK_BYTE>{1});
    CK_ATTRIBUTE off = {CKA_PRIVATE, &kFalse, 1};
    // Private only goes from false to true, so turning it off is read-only.
    EXPECT_EQ(created->SetAttrs(&off, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_TRUE(created->IsPrivate());

    auto changed = MakeData({{CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kFalse, 1}});
    ASSERT_FALSE(changed->IsPrivate());
    CK_ATTRIBUTE on = {CKA_PRIVATE, &two, 1};
    // Setting private with 0x02 is accepted as a change to true.
    ASSERT_EQ(changed->SetAttrs(&on, 1), CKR_OK);
    EXPECT_TRUE(changed->IsPrivate());
    // An empty value counts as a change away from true and is refused the same way.
    CK_ATTRIBUTE empty = {CKA_PRIVATE, nullptr, 0};
    EXPECT_EQ(changed->SetAttrs(&empty, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(changed->SetAttrs(&off, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_TRUE(changed->IsPrivate());

    // A search for "true" finds the object whatever non-zero byte it was made with.
    CP11ObjBase search(1);
    CK_ATTRIBUTE want[] = {{CKA_PRIVATE, &kTrue, 1}};
    ASSERT_EQ(search.ResetAttrs(want, 1), CKR_OK);
    // The search holds 1 and the object holds 1 after normalisation, so it matches although it was
    // created with 0xFF.
    EXPECT_TRUE(created->Match(search));

    CK_BYTE wide[4] = {0, 0, 0, 1};
    CP11Obj_Data data(1);
    AttachToScopedSlot(data);
    ASSERT_EQ(data.InitDefaultAttrs(), CKR_OK);
    CK_ATTRIBUTE longer = {CKA_PRIVATE, wide, 4};
    // A 4-byte boolean is refused even though its last byte is non-zero.
    EXPECT_EQ(data.ApplyTemplate(&longer, 1), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(ObjBase, MatchAcrossWidths) {
    auto data = MakeData({{CKA_TOKEN, &kTrue, 1}, {CKA_LABEL, (void*)"abcd", 4}});
    ASSERT_EQ(data->SetObjId(7), CKR_OK);
    const auto block = BlockOf(*data);
    CP11Obj_Data loaded(1);
    AttachToScopedSlot(loaded);
    ASSERT_EQ(loaded.InitDefaultAttrs(), CKR_OK);
    // Loaded from the block, the class is held in 4 bytes (as the layout test shows), while the
    // search below gives it as an 8-byte CK_ULONG.
    ASSERT_EQ(loaded.LoadUpdateObject(true, block.data(), CK_ULONG(block.size())), CKR_OK);

    CK_ULONG cls = CKO_DATA;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, (void*)"abcd", 4}};
    CP11ObjBase tmpl(1);
    ASSERT_EQ(tmpl.ResetAttrs(search, 2), CKR_OK);
    // The match succeeds across the 4-to-8-byte widths; a longer label that begins with the stored
    // one fails, and an empty template matches this object.
    EXPECT_TRUE(loaded.Match(tmpl));
    CK_ATTRIBUTE longer[] = {{CKA_LABEL, (void*)"abcdXXXX", 8}};
    ASSERT_EQ(tmpl.ResetAttrs(longer, 1), CKR_OK);
    EXPECT_FALSE(loaded.Match(tmpl));
    CP11ObjBase empty(1);
    EXPECT_TRUE(loaded.Match(empty));
}

// CKA_WRAP_TEMPLATE goes to the token as the object's own bytes and comes back whole; bytes
// from a block that are not one well-formed array are refused before anything is applied.
TEST(ObjBlock, WrapTemplateTravelsAsBytesAndIsChecked) {
    CK_ULONG cls = CKO_SECRET_KEY, keyType = CKK_AES;
    // The records form a CK_ATTRIBUTE array, and sizeof records, its whole size in bytes, is the
    // attribute's length.
    CK_ATTRIBUTE records[] = {{CKA_KEY_TYPE, &keyType, sizeof keyType},
                              {CKA_LABEL, (void*)"wrapped", 7}};
    CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_PRIVATE, &kTrue, 1},
                            {CKA_WRAP_TEMPLATE, records, sizeof records}};
    CP11ObjBase key(1);
    // Token is true so that the block can be built.
    ASSERT_EQ(key.AddAttrs(attrs, 4), CKR_OK);
    ASSERT_EQ(key.SetObjId(0x8001), CKR_OK);
    auto block = BlockOf(key);

    // Each target starts with token and private false, so a successful load shows as the flags
    // turning true and a refused one leaves them false.
    auto fresh = [] {
        auto obj = std::make_unique<CP11ObjBase>(1);
        CK_ATTRIBUTE flags[] = {{CKA_TOKEN, &kFalse, 1}, {CKA_PRIVATE, &kFalse, 1}};
        EXPECT_EQ(obj->AddAttrs(flags, 2), CKR_OK);
        return obj;
    };
    auto loaded = fresh();
    ASSERT_EQ(loaded->LoadUpdateObject(false, block.data(), CK_ULONG(block.size())), CKR_OK);
    // The read-back array has buffers but type 0; the read fills in each record's type, value and
    // length.
    CK_ATTRIBUTE back[2] = {};
    CK_BYTE label[16];
    CK_ULONG type = 0;
    back[0] = {0, &type, sizeof type};
    back[1] = {0, label, sizeof label};
    CK_ATTRIBUTE read = {CKA_WRAP_TEMPLATE, back, sizeof back};
    ASSERT_EQ(loaded->GetAttributeValue(&read, 1), CKR_OK);
    EXPECT_EQ(back[0].type, CKA_KEY_TYPE);
    EXPECT_EQ(type, CKK_AES);
    EXPECT_EQ(back[1].type, CKA_LABEL);
    EXPECT_EQ(std::string((char*)label, back[1].ulValueLen), "wrapped");

    // The record count, then a value length, made to point past the bytes.
    const CK_BYTE typeBytes[4] = {0x11, 0x02, 0x00, 0x40};
    // The matched bytes begin a record; adding 8 skips its type and length fields and lands on its
    // value.
    auto at = std::search(block.begin(), block.end(), typeBytes, typeBytes + 4);
    ASSERT_NE(at, block.end());
    const size_t value = size_t(at - block.begin()) + 8;
    // Offset 0 hits the record count and offset 16 a value length inside the array; setting that
    // byte to 0xFF makes it claim more than the bytes hold.
    for (size_t offset : {size_t(0), size_t(16)}) {
        auto bad = block;
        bad[value + offset] = 0xFF;
        auto target = fresh();
        EXPECT_EQ(target->LoadUpdateObject(false, bad.data(), CK_ULONG(bad.size())),
                  CKR_GENERAL_ERROR);
        // A refused load applies nothing: no wrap template, and token still false.
        EXPECT_EQ(target->GetAttr(CKA_WRAP_TEMPLATE), nullptr);
        EXPECT_FALSE(target->IsOnToken());
    }
    // A boolean of more than one byte in a block is refused the same way.
    CP11ObjAttr raw(nullptr, CKA_SIGN, nullptr, 0);
    CK_BYTE two[2] = {1, 0};
    // A 2-byte boolean set directly is refused with CKR_ATTRIBUTE_VALUE_INVALID.
    EXPECT_EQ(raw.SetValue(two, 2), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(ObjBlock, LayoutOfTheDocumentedExample) {
    auto data = std::make_unique<CP11ObjBase>(1);
    CK_ULONG cls = 0;
    // Class given in 8 bytes; token true, private false, a 3-byte label and an empty application.
    CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, 8},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_PRIVATE, &kFalse, 1},
                            {CKA_LABEL, (void*)"abc", 3},
                            {CKA_APPLICATION, nullptr, 0}};
    ASSERT_EQ(data->AddAttrs(attrs, 5), CKR_OK);
    ASSERT_EQ(data->SetObjId(0x1234), CKR_OK);
    const auto block = BlockOf(*data);
    // The expected 25 bytes are the 2-byte id, a 12-byte class record and an 11-byte label record
    // (8 header bytes plus the value each): the class is written in 4 bytes, and token, private
    // and the empty application get no record.
    EXPECT_EQ(block, Hex("3412 00000000 04000000 00000000 03000000 03000000 616263"));
    CK_ULONG id = 0;
    // The id is read from the first two bytes; a 1-byte block is too short to hold it.
    EXPECT_TRUE(GetObjIdFromBlock(block.data(), CK_ULONG(block.size()), &id));
    EXPECT_EQ(id, 0x1234u);
    EXPECT_FALSE(GetObjIdFromBlock(block.data(), 1, &id));

    CP11Obj_Data fresh(1);
    AttachToScopedSlot(fresh);
    ASSERT_EQ(fresh.InitDefaultAttrs(), CKR_OK);
    ASSERT_EQ(fresh.LoadUpdateObject(true, block.data(), CK_ULONG(block.size())), CKR_OK);
    // Loading keeps the 4-byte class width rather than the 8 bytes first given.
    EXPECT_EQ(fresh.GetAttr(CKA_CLASS)->Length(), 4u);
    EXPECT_EQ(ValueOf(fresh, CKA_LABEL), Str("abc"));
    EXPECT_FALSE(fresh.IsPrivate());
    EXPECT_TRUE(fresh.IsOnToken());
    EXPECT_EQ(fresh.GetObjId(), 0x1234u);
    // Attributes absent from the block keep what InitDefaultAttrs gave them.
    EXPECT_EQ(fresh.GetAttr(CKA_MODIFIABLE)->BoolValue(), CK_TRUE);  // default kept

    // The value position: 2 + 12 + 11 + 4 for a 10-byte value after the label.
    CK_BYTE value[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    CP11ObjBase withValue(1);
    CK_ATTRIBUTE v[] = {{CKA_CLASS, &cls, 8},
                        {CKA_TOKEN, &kTrue, 1},
                        {CKA_LABEL, (void*)"abc", 3},
                        {CKA_VALUE, value, 10}};
    ASSERT_EQ(withValue.AddAttrs(v, 4), CKR_OK);
    CK_ULONG pos = 0, len = 0;
    // 29 = 2 (id) + 12 (class) + 11 (label) + 4 (the value record's type), so pos points at the
    // value's length field and the value starts four bytes later.
    ASSERT_TRUE(withValue.GetValuePosInBlock(&pos, &len));
    EXPECT_EQ(pos, 29u);
    EXPECT_EQ(len, 10u);
    const auto full = BlockOf(withValue);
    EXPECT_EQ(0, memcmp(full.data() + pos + 4, value, 10));
}

TEST(ObjBlock, WriterLimits) {
    // An empty template leaves the data object off the token, and such an object gets no block; a
    // null output pointer is refused as well.
    auto session = MakeData({});
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    EXPECT_FALSE(session->BuildObjBlock(&block, &size, false));
    EXPECT_FALSE(session->BuildObjBlock(nullptr, &size, false));

    CP11ObjBase many(1);
    std::vector<CK_ATTRIBUTE> attrs;
    attrs.push_back({CKA_TOKEN, &kTrue, 1});
    // 254 vendor types plus the token flag make 255 attributes, more than the writer accepts.
    for (CK_ULONG i = 0; i < 254; ++i) attrs.push_back({CKA_VENDOR_DEFINED + i, nullptr, 0});
    ASSERT_EQ(many.AddAttrs(attrs.data(), CK_ULONG(attrs.size())), CKR_OK);
    EXPECT_FALSE(many.BuildObjBlock(&block, &size, false));  // 255 attributes

    // CK_ULONG values shorter than four bytes are written widened, and the block still fits its
    // buffer.
    CP11ObjBase shortValues(1);
    // A one-byte class, key type and lengths, and a two-byte certificate type.
    const CK_BYTE cls = CKO_SECRET_KEY, keyType = CK_BYTE(CKK_AES), len = 16;
    const CK_BYTE certType[2] = {0, 0};
    CK_ATTRIBUTE narrow[] = {{CKA_TOKEN, &kTrue, 1},
                             {CKA_CLASS, (void*)&cls, 1},
                             {CKA_KEY_TYPE, (void*)&keyType, 1},
                             {CKA_CERTIFICATE_TYPE, (void*)certType, 2},
                             {CKA_MODULUS_BITS, (void*)&len, 1},
                             {CKA_VALUE_LEN, (void*)&len, 1}};
    ASSERT_EQ(shortValues.AddAttrs(narrow, 6), CKR_OK);
    ASSERT_TRUE(shortValues.BuildObjBlock(&block, &size, false));
    // Token gets no record, so five records remain, each 8 header bytes plus a 4-byte widened
    // value: 2 + 60 = 62.
    ASSERT_EQ(size, 2u + 5 * 12);
    const std::vector<CK_BYTE> narrowBlock(block, block + size);
    CP11ObjBase reloaded(1);
    CK_ATTRIBUTE flags[] = {{CKA_TOKEN, &kFalse, 1}, {CKA_PRIVATE, &kFalse, 1}};
    ASSERT_EQ(reloaded.AddAttrs(flags, 2), CKR_OK);
    // The widened values read back as the original numbers.
    ASSERT_EQ(reloaded.LoadUpdateObject(true, narrowBlock.data(), CK_ULONG(size)), CKR_OK);
    EXPECT_EQ(reloaded.GetAttr(CKA_CLASS)->ULONGValue(), CKO_SECRET_KEY);
    EXPECT_EQ(reloaded.GetAttr(CKA_KEY_TYPE)->ULONGValue(), CKK_AES);
    EXPECT_EQ(reloaded.GetAttr(CKA_VALUE_LEN)->ULONGValue(), 16u);

    // The two lengths straddle the writer's ceiling by one byte: 0x10000 − 20 builds, 0x10000 − 19
    // does not.
    for (CK_ULONG valueLen : {0x10000UL - 19 - 1, 0x10000UL - 19}) {
        std::vector<CK_BYTE> big(valueLen, 0x42);
        CP11ObjBase obj(1);
        CK_ATTRIBUTE a[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_VALUE, big.data(), valueLen}};
        ASSERT_EQ(obj.AddAttrs(a, 2), CKR_OK);
        EXPECT_EQ(obj.BuildObjBlock(&block, &size, false), valueLen < 0x10000 - 19) << valueLen;
    }
}

TEST(ObjBlock, CorruptBlocksAreRefusedAndChangeNothing) {
    // The intact block every case below is derived from.
    auto data = MakeData({{CKA_TOKEN, &kTrue, 1}, {CKA_LABEL, (void*)"label", 5}});
    ASSERT_EQ(data->SetObjId(3), CKR_OK);
    const auto good = BlockOf(*data);
    ASSERT_GT(good.size(), 20u);
    auto truncated = good;
    // Dropping the final byte cuts the last record's value short.
    truncated.resize(good.size() - 1);
    auto longLength = good;
    // Offset 18 is the length field of the second record, which starts after the 2-byte id and a
    // 12-byte first record; the table names that record as the label's.
    longLength[2 + 12 + 4] = 0xFF;  // a record length far past the end
    auto shortHeader = good;
    // Three trailing zero bytes form a record header too short to read.
    shortHeader.resize(good.size() + 3, 0);
    // A hand-built block whose numeric value is too short to read, as its case name says.
    auto shortUlong = Hex("0100 00000000 02000000 0000");
    auto badId = good;
    // Id 0xFFFF is refused with CKR_ARGUMENTS_BAD rather than CKR_GENERAL_ERROR, so the state
    // checks below skip it.
    badId[0] = badId[1] = 0xFF;
    // The type of the block's last record: the one that truncation damages.
    CK_ATTRIBUTE_TYPE lastType = 0;
    // Walks the records after the 2-byte id: 4 type bytes, 4 length bytes, then the value; the
    // last type seen is the record truncation damages.
    for (size_t pos = 2; pos + 8 <= good.size();) {
        uint32_t type, len;
        memcpy(&type, &good[pos], 4);
        memcpy(&len, &good[pos + 4], 4);
        lastType = type;
        pos += 8 + len;
    }
    struct Case {
        const char* name;
        std::vector<CK_BYTE> block;
        CK_RV rv;
        CK_ATTRIBUTE_TYPE damaged;  // the type whose record runs past the block, or 0
    } cases[] = {
        {"truncated", truncated, CKR_GENERAL_ERROR, lastType},
        {"length past end", longLength, CKR_GENERAL_ERROR, CKA_LABEL},
        {"partial header", shortHeader, CKR_GENERAL_ERROR, 0},
        {"short ulong", shortUlong, CKR_GENERAL_ERROR, 0},
        {"id 0xFFFF", badId, CKR_ARGUMENTS_BAD, 0},
    };
    for (const auto& c : cases) {
        CP11Obj_Data target(1);
        AttachToScopedSlot(target);
        ASSERT_EQ(target.InitDefaultAttrs(), CKR_OK);
        EXPECT_EQ(target.LoadUpdateObject(true, c.block.data(), CK_ULONG(c.block.size())), c.rv)
            << c.name;
        // A refused load keeps the defaults, off the token and with an empty label, so no earlier
        // record was applied.
        if (c.rv == CKR_GENERAL_ERROR) {
            EXPECT_FALSE(target.IsOnToken()) << c.name;
            EXPECT_EQ(target.GetAttr(CKA_LABEL)->Length(), 0u) << c.name;
        }
        // A record that runs past the block is never handed out, though its type is there.
        CK_ATTRIBUTE out;
        if (c.damaged != 0) {
            // The intact block holds the record; in the damaged one FindAttrInBlock fails and
            // leaves pValue null.
            ASSERT_TRUE(FindAttrInBlock(good.data(), CK_ULONG(good.size()), c.damaged, &out));
            EXPECT_FALSE(FindAttrInBlock(c.block.data(), CK_ULONG(c.block.size()), c.damaged, &out))
                << c.name;
            EXPECT_EQ(out.pValue, nullptr) << c.name;
        }
    }
    // The certificate and key loaders report the refusal too, not CKR_OK.
    CP11Obj_Cert cert(1);
    AttachToScopedSlot(cert);
    ASSERT_EQ(cert.InitDefaultAttrs(), CKR_OK);
    // The certificate and RSA public key loaders return the same error as the data object.
    EXPECT_EQ(cert.LoadUpdateObject(true, truncated.data(), CK_ULONG(truncated.size())),
              CKR_GENERAL_ERROR);
    CP11Obj_RSAPubKey key(1);
    AttachToScopedSlot(key);
    ASSERT_EQ(key.InitDefaultAttrs(), CKR_OK);
    EXPECT_EQ(key.LoadUpdateObject(true, longLength.data(), CK_ULONG(longLength.size())),
              CKR_GENERAL_ERROR);

    CP11Obj_Data target(1);
    AttachToScopedSlot(target);
    ASSERT_EQ(target.InitDefaultAttrs(), CKR_OK);
    // A null block with a non-zero size is refused.
    EXPECT_EQ(target.LoadUpdateObject(true, nullptr, 4), CKR_ARGUMENTS_BAD);
    // Records without the id header and one byte short of their end are refused.
    EXPECT_EQ(target.SetAttrsFromBlock(good.data() + 2, CK_ULONG(good.size() - 3)),
              CKR_GENERAL_ERROR);
}

TEST(ObjBlock, RoundTripTableOfObjectKinds) {
    struct Kind {
        const char* name;
        std::function<std::unique_ptr<CP11ObjBase>()> make;
    };
    CK_BYTE key16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Six 4-byte container entries, 1, 2 and four zeros, the layout the container test reads.
    CK_BYTE containerValue[24] = {1, 0, 0, 0, 2, 0, 0, 0};
    const Kind kinds[] = {
        {"data", [] { return std::make_unique<CP11Obj_Data>(1); }},
        {"container", [] { return std::make_unique<CP11Obj_Container>(1); }},
        {"certificate", [] { return std::make_unique<CP11Obj_Cert>(1); }},
        {"DES key", [] { return std::make_unique<CDESKeyObj>(1); }},
        {"AES key", [] { return std::make_unique<CAESKeyObj>(1); }},
        {"generic key", [] { return std::make_unique<CGenericSKObj>(1); }},
    };
    // A slot with id 1 and no token; every object below attaches to it.
    ScopedSlot slot(1, false);
    // Mechanism objects never live on the token.
    CP11Obj_Mech mech(1);
    AttachToScopedSlot(mech);
    ASSERT_EQ(mech.InitDefaultAttrs(), CKR_OK);
    CK_ATTRIBUTE onToken = {CKA_TOKEN, &kTrue, 1};
    // A mechanism object refuses CKA_TOKEN true as inconsistent.
    EXPECT_EQ(mech.ApplyTemplate(&onToken, 1), CKR_TEMPLATE_INCONSISTENT);
    for (const auto& kind : kinds) {
        auto obj = kind.make();
        AttachToScopedSlot(*obj);
        ASSERT_EQ(obj->InitDefaultAttrs(), CKR_OK) << kind.name;
        // "box" is passed as 4 bytes, its NUL included.
        std::vector<CK_ATTRIBUTE> tmpl = {{CKA_TOKEN, &kTrue, 1},
                                          {CKA_CONTAINER_NAME, (void*)"box", 4}};
        // Label, value and private are added only when the kind's defaults hold them, since a data
        // object refuses types it lacks, as shown above.
        if (obj->GetAttr(CKA_LABEL)) tmpl.push_back({CKA_LABEL, (void*)"round", 5});
        if (std::string(kind.name) == "container") {
            tmpl.push_back({CKA_VALUE, containerValue, 24});
        } else if (obj->GetAttr(CKA_VALUE)) {
            tmpl.push_back({CKA_VALUE, key16, 16});
        }
        if (obj->GetAttr(CKA_PRIVATE)) tmpl.push_back({CKA_PRIVATE, &kTrue, 1});
        ASSERT_EQ(obj->ApplyTemplate(tmpl.data(), CK_ULONG(tmpl.size())), CKR_OK) << kind.name;
        ASSERT_EQ(obj->SetObjId(0x8001), CKR_OK);
        const auto block = BlockOf(*obj);

        auto back = kind.make();
        AttachToScopedSlot(*back);
        ASSERT_EQ(back->InitDefaultAttrs(), CKR_OK);
        // A fresh instance of the same kind takes the block.
        ASSERT_EQ(back->LoadUpdateObject(false, block.data(), CK_ULONG(block.size())), CKR_OK)
            << kind.name;
        EXPECT_EQ(back->GetObjId(), 0x8001u);
        EXPECT_TRUE(back->IsOnToken());
        EXPECT_EQ(back->IsPrivate(), true);
        CP11ObjBase search(1);
        std::vector<CK_ATTRIBUTE> all;
        // The search template holds every attribute of the original object, so a match means each
        // one survived the trip, widths aside.
        for (const auto& entry : obj->GetAttrs()) {
            all.push_back(
                {entry.first, const_cast<CK_BYTE*>(entry.second->Value()), entry.second->Length()});
        }
        ASSERT_EQ(search.ResetAttrs(all.data(), CK_ULONG(all.size())), CKR_OK);
        EXPECT_TRUE(back->Match(search)) << kind.name;
        // Rebuilding the loaded object gives the same bytes.
        EXPECT_EQ(BlockOf(*back), block) << kind.name;
    }
}

TEST(ObjContainer, Entries) {
    CP11Obj_Container c(1);
    AttachToScopedSlot(c);
    ASSERT_EQ(c.InitDefaultAttrs(), CKR_OK);
    EXPECT_EQ(c.GetTypeName(), "Container Object");
    // A container is on the token by default.
    EXPECT_TRUE(c.IsOnToken());
    // Before a value exists, entries read as 0 and cannot be set.
    EXPECT_EQ(c.GetEntry(1), 0u);
    EXPECT_EQ(c.SetEntry(1, 5), CKR_TEMPLATE_INCONSISTENT);
    CK_BYTE zeros[24] = {0};
    // 24 zero bytes are six empty 4-byte entries; the name is stored with its NUL.
    CK_ATTRIBUTE v[] = {{CKA_VALUE, zeros, 24}, {CKA_CONTAINER_NAME, (void*)"NAME", 5}};
    ASSERT_EQ(c.ApplyTemplate(v, 2), CKR_OK);
    EXPECT_FALSE(c.HasEntries());
    // FindEntry(0) gives the first empty entry, and entries are numbered from 1.
    EXPECT_EQ(c.FindEntry(0), 1u);
    // Setting an entry is expected not to mark the object modified.
    c.ClearModified();
    ASSERT_EQ(c.SetEntry(6, 0x8001), CKR_OK);
    EXPECT_FALSE(c.IsModified());
    EXPECT_EQ(c.FindEntry(0x8001), 6u);
    EXPECT_EQ(c.GetEntry(6), 0x8001u);
    EXPECT_TRUE(c.HasEntries());
    // Entries run from 1 to 6: 0 and 7 are refused, and 7 reads as 0.
    EXPECT_EQ(c.SetEntry(0, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(c.SetEntry(7, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(c.GetEntry(7), 0u);
    // The name comes back without its NUL.
    EXPECT_EQ(c.GetName(), "NAME");
    CK_BYTE buf[24];
    CK_ULONG len = 0;
    ASSERT_TRUE(c.GetValue(buf, &len));
    EXPECT_EQ(len, 24u);
    uint32_t sixth;
    // Entry 6 lies at offset (6 − 1) × 4 = 20.
    memcpy(&sixth, buf + 20, 4);
    EXPECT_EQ(sixth, 0x8001u);
}
