// The symbol versions that vorex looks its library functions up at must be
// the ones a link against the same headers and libraries binds: the tests
// are linked the usual way, so their own dynamic symbols tell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

constexpr char k_nm[] = "/usr/bin/nm";

/// "name@version" (or "name" alone when unversioned) of every dynamic
/// symbol of this test program, defined or not.
std::set<std::string> own_dynamic_symbols() {
    const std::string command =
        std::string(k_nm) + " -D /proc/" + std::to_string(getpid()) + "/exe 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::set<std::string> symbols;
    if (pipe == nullptr) {
        return symbols;
    }
    std::istringstream lines(support::read_pipe(pipe));
    pclose(pipe);
    for (std::string line; std::getline(lines, line);) {
        const size_t last = line.rfind(' ');
        symbols.insert(last == std::string::npos ? line : line.substr(last + 1));
    }
    return symbols;
}

TEST(SharedLibraryVersions, EveryLookupIsAtTheVersionTheLinkBinds) {
    ASSERT_EQ(access(k_nm, X_OK), 0) << k_nm << " is missing (binutils)";
    std::ifstream source(std::string(VOREX_SOURCE_DIR) + "/src/shared_libraries_loaded.cpp");
    std::stringstream text;
    text << source.rdbuf();
    const std::string code = text.str();

    std::set<std::string> wanted;
    // X(library, "VERSION", result, name, (parameters), (arguments))
    const std::regex entry(R"re(X\((xml|pci), "([A-Z0-9_.]*)", [^,]+, (\w+),)re");
    for (auto it = std::sregex_iterator(code.begin(), code.end(), entry);
         it != std::sregex_iterator(); ++it) {
        const std::string version = (*it)[2];
        wanted.insert(version.empty() ? (*it)[3].str() : (*it)[3].str() + "@" + version);
    }
    // The two that are not forwarded: {library_index, "name", "VERSION"}.
    const std::regex apart(R"re(\{(xml|pci)_library, "(\w+)", "([A-Z0-9_.]+)"\})re");
    for (auto it = std::sregex_iterator(code.begin(), code.end(), apart);
         it != std::sregex_iterator(); ++it) {
        wanted.insert((*it)[2].str() + "@" + (*it)[3].str());
    }
    ASSERT_GT(wanted.size(), 60u) << "the table was not read";
    EXPECT_EQ(wanted.count("pci_lookup_name@LIBPCI_3.0"), 1u);
    EXPECT_EQ(wanted.count("xmlFree@LIBXML2_2.4.30"), 1u);

    const std::set<std::string> linked = own_dynamic_symbols();
    for (const std::string& symbol : wanted) {
        EXPECT_EQ(linked.count(symbol), 1u) << symbol << " is not what the link binds";
    }
}

}  // namespace
