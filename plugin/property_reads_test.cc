#include "plugin/property_reads.h"

#include <gtest/gtest.h>

#include "plugin/test_fakes.h"
#include "support/qv_exception.h"

namespace {

TEST(ToNarrowText, ConvertsEachCharacterToOneByteOrAQuestionMark)
{
    struct Case {
        std::u16string wide;
        std::string narrow;
    } cases[] = {
        {u"", ""},
        {u"NSS_USER_GUID", "NSS_USER_GUID"},
        {u"caf\u00e9", "caf\xe9"},
        {u"\u00ff\u0100", "\xff?"},
        {u"a\u263Ab", "a?b"},
        {u"x\U0001F600y", "x?y"},  // a surrogate pair is one character
        {u"\xD800z", "?z"},         // a lone surrogate too
        // Texts longer than the conversion buffer, one with a surrogate pair
        // across its end.
        {std::u16string(255, u'a') + u"\U0001F600b", std::string(255, 'a') + "?b"},
        {std::u16string(700, u'\u00e9'), std::string(700, '\xe9')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.narrow, toNarrowText(c.wide.c_str())) << c.narrow;
    EXPECT_EQ("", toNarrowText(nullptr));
}

TEST(PropertyReads, ReturnValuesOfTheExpectedType)
{
    FakePropertyMap map;
    map.setText(u"NSS_USER_GUID", u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}");
    map.setText(u"EMPTY", u"");
    map.setNumber(u"NSS_USER_IP_ADDRESS", 0x0100007F);
    map.setNumber(u"NSS_USER_ID", -1);

    EXPECT_EQ("{12345678-9ABC-DEF0-1234-56789ABCDEF0}",
              readTextProperty(&map, OLESTR("NSS_USER_GUID")));
    EXPECT_EQ("", readTextProperty(&map, OLESTR("EMPTY")));
    EXPECT_EQ(0x0100007Fu, readNumberProperty(&map, OLESTR("NSS_USER_IP_ADDRESS")));
    EXPECT_EQ(0xFFFFFFFFu, readNumberProperty(&map, OLESTR("NSS_USER_ID")));
}

// A missing value and a value of another type both count as not provided;
// before the start-up nothing can be reported, but the exception says which.
TEST(PropertyReads, MissingOrMistypedValuesThrowNoData)
{
    FakePropertyMap map;
    map.setText(u"TEXT", u"10.1.2.3");
    map.setNumber(u"NUMBER", 7);

    struct Case {
        const char16_t* name;
        bool asText;
    } cases[] = {{u"ABSENT", true}, {u"ABSENT", false}, {u"TEXT", false}, {u"NUMBER", true}};
    for (const Case& c : cases) {
        try {
            if (c.asText)
                readTextProperty(&map, c.name);
            else
                readNumberProperty(&map, c.name);
            ADD_FAILURE() << toNarrowText(c.name) << " was read";
        } catch (const QVWIMPNoDataException& e) {
            EXPECT_EQ("Windows Media Server failed to provide data for " + toNarrowText(c.name),
                      e.what());
        }
    }
    EXPECT_THROW(readTextProperty(nullptr, OLESTR("TEXT")), QVWIMPNoDataException);
}

}  // namespace
