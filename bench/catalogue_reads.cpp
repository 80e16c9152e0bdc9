// Reads a firmware catalogue N times with libxml2's streaming reader, a
// fresh reader per pass, every attribute of every node visited: what one
// catalogue read costs the library alone, beside vorex's own cost.
// Prints the wall time of all passes in microseconds and the attributes seen
// per pass.
#include <libxml/xmlreader.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: catalogue_reads CATALOGUE PASSES\n");
        return 2;
    }
    const int passes = std::atoi(argv[2]);
    long attributes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        attributes = 0;
        xmlTextReaderPtr reader = xmlReaderForFile(argv[1], nullptr, 0);
        if (reader == nullptr) {
            std::fprintf(stderr, "catalogue_reads: cannot open %s\n", argv[1]);
            return 1;
        }
        while (xmlTextReaderRead(reader) == 1) {
            const int count = xmlTextReaderAttributeCount(reader);
            for (int i = 0; i < count; ++i) {
                if (xmlTextReaderMoveToNextAttribute(reader) != 1) {
                    continue;
                }
                if (xmlTextReaderConstName(reader) != nullptr &&
                    xmlTextReaderConstValue(reader) != nullptr) {
                    ++attributes;
                }
            }
        }
        xmlFreeTextReader(reader);
        xmlCleanupParser();
    }
    const auto end = std::chrono::steady_clock::now();
    std::printf("%lld %ld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()),
                attributes);
    return 0;
}
