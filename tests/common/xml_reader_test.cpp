/*
 * Drives xml::Reader, a pull parser that hands back one event per next() call, mostly through
 * trace(), which turns a whole document into tagged strings. trace() stops at Eof or at the first
 * error. The tests cover what the default reader skips or resolves, byte order marks, attributes,
 * optional trimming, and documents left with open elements. They also check the line, column and
 * kind of each error, that an error repeats on later calls, and a duplicate-attribute check that
 * must stay fast on huge tags.
 */
#include "common/xml_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sorvel;
using xml::EventKind;

namespace {

// Compact trace of a whole document: "S:name", "E:name", "X:name", "T:text",
// "C:cdata", "#:comment"; or "ERR:<text>" at the first error.
std::vector<std::string> trace(std::string_view doc, xml::ReaderOptions opt = {}) {
    xml::Reader r(doc, opt);
    std::vector<std::string> out;
    for (;;) {
        auto ev = r.next();
        // On an error the message is recorded and tracing ends, so nothing after the first error
        // shows in the trace.
        if (!ev.ok()) {
            out.push_back("ERR:" + ev.error());
            return out;
        }
        switch (ev->kind) {
            case EventKind::Start: out.push_back("S:" + ev->name); break;
            case EventKind::End: out.push_back("E:" + ev->name); break;
            case EventKind::Empty: out.push_back("X:" + ev->name); break;
            case EventKind::Text: out.push_back("T:" + ev->text); break;
            case EventKind::CData: out.push_back("C:" + ev->text); break;
            case EventKind::Comment: out.push_back("#:" + ev->text); break;
            // Ignored so that a trace reads the same whether or not declarations are reported.
            case EventKind::Declaration: break;  // not asked for here
            case EventKind::Eof: return out;
        }
    }
}

}  // namespace

TEST(XmlReader, YieldsEventsAndSkipsDeclarations) {
    const char* doc =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE r [ <!ENTITY x \"a>b\"> ]>"
        "<r><?pi data?><a>x &amp; y</a><!-- note --><b/><![CDATA[<raw>&amp;]]><c></c></r>";
    // The newline after the XML declaration arrives as a text event before the root, and the '>'
    // inside the quoted entity value does not end the DOCTYPE. The processing instruction gives no
    // event, and CDATA keeps "&amp;" unresolved.
    std::vector<std::string> want = {"T:\n", "S:r",   "S:a",           "T:x & y", "E:a", "#: note ",
                                     "X:b",  "C:<raw>&amp;", "S:c", "E:c",     "E:r"};
    EXPECT_EQ(trace(doc), want);
}

TEST(XmlReader, ResolvesEntitiesAndCharacterReferences) {
    EXPECT_EQ(trace("<a>&lt;&gt;&amp;&apos;&quot;</a>")[1], "T:<>&'\"");
    // Numeric references can be decimal or hex and are written out as UTF-8: &#x1F600; takes four
    // bytes, &#233; two.
    EXPECT_EQ(trace("<a>&#65;&#x42;&#x1F600;&#233;</a>")[1], "T:AB\xF0\x9F\x98\x80\xC3\xA9");
    auto u = xml::unescape("1 &lt; 2");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, "1 < 2");
    EXPECT_EQ(xml::escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;");
}

TEST(XmlReader, SkipsAByteOrderMark) {
    // The three-byte UTF-8 byte order mark before the root gives no event.
    EXPECT_EQ(trace("\xEF\xBB\xBF<a/>"), (std::vector<std::string>{"X:a"}));
}

TEST(XmlReader, ReadsAttributes) {
    // White space around '=' and either kind of quote are accepted; values come back with
    // references resolved, and an empty value stays empty.
    xml::Reader r("<video width = '1920' name=\"a &amp; b\" flag=\"\"/>");
    auto ev = r.next();
    ASSERT_TRUE(ev.ok()) << ev.error();
    EXPECT_EQ(ev->kind, EventKind::Empty);
    ASSERT_EQ(ev->attributes.size(), 3u);
    EXPECT_EQ(ev->attributes[0].name, "width");
    EXPECT_EQ(ev->attributes[0].value, "1920");
    EXPECT_EQ(ev->attributes[1].value, "a & b");
    EXPECT_EQ(ev->attributes[2].value, "");
}

TEST(XmlReader, KeepsTextUntrimmedByDefaultAndTrimsOnRequest) {
    EXPECT_EQ(trace("<a> 12 </a>"), (std::vector<std::string>{"S:a", "T: 12 ", "E:a"}));
    xml::ReaderOptions trim;
    trim.trim_text = true;
    // With trim_text, text that is only white space disappears entirely instead of giving empty
    // text events.
    EXPECT_EQ(trace("<a>\n <b> 12 </b>\n</a>", trim), (std::vector<std::string>{"S:a", "S:b", "T:12", "E:b", "E:a"}));
}

TEST(XmlReader, DocumentMayEndWithOpenElements) {
    xml::Reader r("<a><b>text");
    std::vector<EventKind> kinds;
    for (;;) {
        auto ev = r.next();
        ASSERT_TRUE(ev.ok());
        kinds.push_back(ev->kind);
        if (ev->kind == EventKind::Eof) break;
    }
    // The events are Start a, Start b, Text, Eof: a document may end with elements still open, and
    // depth() still counts both.
    EXPECT_EQ(kinds.size(), 4u);
    EXPECT_EQ(r.depth(), 2u);
    // Once at Eof, later calls keep returning Eof and not an error.
    EXPECT_TRUE(r.next().ok());  // Eof again
}

TEST(XmlReader, RefusesBadDocumentsWithClearErrors) {
    struct Case {
        const char* doc;
        xml::ErrorKind kind;
        const char* text;
    };
    // Columns are 1-based and mark where the offending construct starts. In "<a><b></a>" the six
    // characters "<a><b>" put "</a>" at column 7, and in "<a>fish & chips" the '&' falls at column
    // 9. An unterminated tag points back at its '<'. Entity errors carry their own kind, which
    // error_kind() reports.
    const Case cases[] = {
        {"<a><b></a>", xml::ErrorKind::Syntax, "line 1, column 7: end tag </a> does not match start tag <b>"},
        {"<a></a></a>", xml::ErrorKind::Syntax, "line 1, column 8: unexpected end tag </a>"},
        {"<a>\n  <!-- open", xml::ErrorKind::Syntax, "line 2, column 3: unterminated comment"},
        {"<a><![CDATA[x", xml::ErrorKind::Syntax, "line 1, column 4: unterminated CDATA section"},
        {"<?xml version", xml::ErrorKind::Syntax, "line 1, column 1: unterminated processing instruction"},
        {"<a b=\"1\"", xml::ErrorKind::Syntax, "line 1, column 1: unterminated tag <a>"},
        {"<a b=1>", xml::ErrorKind::Syntax, "line 1, column 6: expected a quoted value for attribute b"},
        {"<a b='1' b='2'>", xml::ErrorKind::Syntax, "line 1, column 10: duplicate attribute b"},
        {"<a b='1'c='2'>", xml::ErrorKind::Syntax, "line 1, column 9: expected white space before an attribute"},
        {"<a b='<'>", xml::ErrorKind::Syntax, "line 1, column 7: '<' in the value of attribute b"},
        {"<1a>", xml::ErrorKind::Syntax, "line 1, column 2: invalid tag name"},
        {"<!ELEMENT x>", xml::ErrorKind::Syntax, "line 1, column 1: unexpected '<!'"},
        {"<a>&nbsp;</a>", xml::ErrorKind::Entity, "line 1, column 4: unknown entity '&nbsp;'"},
        {"<a>&#0;</a>", xml::ErrorKind::Entity, "line 1, column 4: invalid character reference '&#0;'"},
        {"<a>&#xD800;</a>", xml::ErrorKind::Entity, "line 1, column 4: invalid character reference '&#xD800;'"},
        {"<a>fish & chips</a>", xml::ErrorKind::Entity, "line 1, column 9: unterminated entity reference"},
        {"<a b='&bogus;'/>", xml::ErrorKind::Entity, "line 1, column 7: unknown entity '&bogus;'"},
    };
    for (const auto& c : cases) {
        xml::Reader r(c.doc);
        std::string err;
        // At most 20 calls, so a reader that neither fails nor ends cannot keep the test looping.
        for (int i = 0; i < 20; ++i) {
            auto ev = r.next();
            if (!ev.ok()) {
                err = ev.error();
                break;
            }
            if (ev->kind == EventKind::Eof) break;
        }
        EXPECT_EQ(err, c.text) << c.doc;
        EXPECT_EQ(r.error_kind(), c.kind) << c.doc;
        EXPECT_FALSE(r.next().ok()) << "error must repeat: " << c.doc;
    }
}

TEST(XmlReader, DuplicateAttributesAreFoundInTagsOfAnyLength) {
    // Tags of a few, a dozen and 600,000 attributes, with and without a
    // repeat of an early name at the end. A check that compares each name
    // with every earlier one takes minutes on the long tag.
    for (std::size_t n : {std::size_t{3}, std::size_t{8}, std::size_t{9}, std::size_t{12}, std::size_t{600000}}) {
        std::string tag = "<fileinfo";
        for (std::size_t i = 0; i < n; ++i) tag += " a" + std::to_string(i) + "=''";
        for (bool repeat : {false, true}) {
            // The repeated name is taken from the middle of the list, a1 for three attributes, and
            // is added at the very end of the tag.
            const std::string name = "a" + std::to_string(n / 2);
            const std::string doc = tag + (repeat ? " " + name + "='x'" : "") + "/>";
            xml::Reader r(doc);
            auto ev = r.next();
            if (repeat) {
                ASSERT_FALSE(ev.ok()) << n;
                // The tag fills columns 1 to tag.size(), the space takes the next one, so the
                // repeated name starts at tag.size() + 2.
                EXPECT_EQ(ev.error(), "line 1, column " + std::to_string(tag.size() + 2) + ": duplicate attribute " + name);
            } else {
                ASSERT_TRUE(ev.ok()) << n << ": " << ev.error();
                EXPECT_EQ(ev->attributes.size(), n);
            }
        }
    }
}
