/*
 * Checks that xml::Writer escapes attribute values and text, closes empty tags when asked and
 * copies raw() input unchanged. It also checks the reader's raw mode. With resolve_references off
 * and report_declarations on, each event's raw slice reproduces its source text and unknown
 * entities pass through untouched. The default reader still fails on the same document.
 */
#include "common/xml_writer.hpp"

#include <gtest/gtest.h>

#include "common/xml_reader.hpp"

using namespace sorvel;

TEST(XmlWriter, BuildsTagsAndEscapes) {
    xml::Writer w;
    w.start_tag("a", {{"x", "1 & 2"}, {"y", "\"q\" <t>"}});
    w.text("a<b & 'c'");
    // The third argument makes a self-closing "<b/>", so no end_tag("b") follows.
    w.start_tag("b", {}, true);
    // raw() text is not escaped, so "&amp;" is not escaped a second time.
    w.raw("&amp;raw");
    w.end_tag("a");
    EXPECT_EQ(w.output(), "<a x=\"1 &amp; 2\" y=\"&quot;q&quot; &lt;t&gt;\">a&lt;b &amp; &apos;c&apos;<b/>&amp;raw</a>");
}

TEST(XmlReader, RawModeKeepsTextsAsStoredAndReportsDeclarations) {
    const std::string doc =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE s><s a='&bogus;' b=\"&amp;\">x &bogus; y<!--c--><e  k='v' /></s >";
    xml::ReaderOptions o;
    // With references left unresolved, "&bogus;" is no error and stays in values and text as
    // written.
    o.resolve_references = false;
    o.report_declarations = true;
    xml::Reader r(doc, o);
    std::vector<std::string> raw;
    for (;;) {
        auto ev = r.next();
        ASSERT_TRUE(ev.ok()) << ev.error();
        if (ev->kind == xml::EventKind::Eof) break;
        raw.emplace_back(ev->raw);
        if (ev->kind == xml::EventKind::Start) {
            ASSERT_EQ(ev->attributes.size(), 2u);
            EXPECT_EQ(ev->attributes[0].value, "&bogus;");
            // raw holds the attribute value exactly as it appears between the quotes.
            EXPECT_EQ(ev->attributes[1].raw, "&amp;");
        }
        if (ev->kind == xml::EventKind::Text) {
            EXPECT_EQ(ev->text, "x &bogus; y");
        }
    }
    // The byte order mark belongs to no event's raw slice, while spacing inside tags such as "<e
    // k='v' />" and "</s >" is kept.
    EXPECT_EQ(raw, (std::vector<std::string>{"<?xml version=\"1.0\"?>", "<!DOCTYPE s>", "<s a='&bogus;' b=\"&amp;\">",
                                             "x &bogus; y", "<!--c-->", "<e  k='v' />", "</s >"}));
    // The default reader still resolves references and refuses bad ones.
    xml::Reader strict(doc);
    bool failed = false;
    // At most ten calls, so the check ends even if the reader never fails.
    for (int i = 0; i < 10 && !failed; ++i) failed = !strict.next().ok();
    EXPECT_TRUE(failed);
}
