// The XML reader and the package index read from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/xml_reader.hpp"
#include "downloader/package_index.hpp"
#include "downloader/sections.hpp"

using namespace sorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);

    // The reader runs once without trimming text and once with it.
    for (bool trim : {false, true}) {
        xml::Reader r(doc, xml::ReaderOptions{trim});
        // The guard stops the loop after size plus two events, so a reader that never reaches the
        // end cannot hang the fuzzer.
        for (std::size_t guard = 0; guard <= size + 1; ++guard) {
            auto ev = r.next();
            if (!ev.ok() || ev->kind == xml::EventKind::Eof) break;
            if (ev->kind == xml::EventKind::Text && ev->text.empty()) std::abort();  // texts are never empty
        }
    }

    // For each file in a parsed index, the count of sections it spans must be at least one.
    auto index = parse_index_xml(doc, 4096);
    if (index.ok()) {
        for (const auto& e : index->files) {
            const uint64_t span = section_span_count(e, index->section_size);
            if (span == 0) std::abort();
            (void)union_of_runs({SectionRun{e.section, span}}, 1024);
        }
    }

    auto unescaped = xml::unescape(doc);
    // Escaping and then unescaping must give back the document exactly.
    if (auto back = xml::unescape(xml::escape(doc)); !back.ok() || *back != doc) std::abort();
    return 0;
}
