// The firmware catalogue reader: which elements match an adapter key, what
// each kept entry holds, the overflow of the caller's buffer, a missing
// catalogue, spoiled documents, the one read per run, and hostile documents
// (entity bombs, external entities).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "inventory/catalogue.h"
#include "rarud_OPA.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The parts stand in the order vendor, device, subsystem vendor, subsystem device, card type. The
// third and fourth equal the subsystem ids SetUp() puts in the globals, and kept() expects those
// two in an entry rather than what the file says.
constexpr char k_key[] = "8086-1234-8086-ABCD-abcd";

using support::read_whole;

/// A catalogue document around the given elements.
std::string doc(const std::string& body, const std::string& prolog = "") {
    // The prolog sits between the XML declaration and the root element, the one place where a
    // DOCTYPE may stand. The body brings its own line breaks; an empty body gives a well-formed
    // catalogue without entries.
    return "<?xml version=\"1.0\"?>\n" + prolog + "<catalogue>\n" + body + "</catalogue>\n";
}

/// The attributes that make an element match k_key, up to and including
/// subdevid, with the given name.
std::string matching(const std::string& name) {
    // The order matters: the comparison happens when subdevid is met, with the values read up to
    // then, so subdevid comes last and a rom or fwFile attribute appended by the caller belongs to
    // the new entry. The zero subsystem ids differ from those in k_key on purpose, as they must
    // not affect the match.
    return "name=\"" + name +
           "\" venid=\"8086\" devid=\"1234\" subvenid=\"0000\" DEVICE_TYPE=\"abcd\" "
           "subdevid=\"0000\"";
}

/// An entry as the reader fills it for k_key, with the given file values.
XMLFW_INFO kept(const char* name, text rom, text fw1, text fw2 = std::nullopt,
                text fw3 = std::nullopt, const char* device_type = "abcd") {
    // Optional fields left at std::nullopt mean that the element had no such attribute, which
    // differs from an empty value. The device type is a parameter because the entry keeps the
    // file's own spelling: DEVICE_TYPE "ABCD" matches the key's "abcd" but is stored as "ABCD".
    XMLFW_INFO entry{};
    entry.pxmlName = name;
    entry.pxmlVenId = "8086";
    entry.pxmlDevId = "1234";
    entry.pxmlSubVenId = "8086";
    entry.pxmlSubDevId = "ABCD";
    entry.pxmlRom = std::move(rom);
    entry.pxmlFwImage = std::move(fw1);
    entry.pxmlFwImage2 = std::move(fw2);
    entry.pxmlFwImage3 = std::move(fw3);
    entry.pxmlPSID = device_type;
    return entry;
}

// The checks are non-fatal and go field by field, so one wrong entry reports each differing field
// by name instead of stopping at the first.
void expect_entry(const XMLFW_INFO& actual, const XMLFW_INFO& expected) {
    EXPECT_EQ(actual.pxmlName, expected.pxmlName);
    EXPECT_EQ(actual.pxmlVenId, expected.pxmlVenId);
    EXPECT_EQ(actual.pxmlDevId, expected.pxmlDevId);
    EXPECT_EQ(actual.pxmlSubVenId, expected.pxmlSubVenId);
    EXPECT_EQ(actual.pxmlSubDevId, expected.pxmlSubDevId);
    EXPECT_EQ(actual.pxmlRom, expected.pxmlRom);
    EXPECT_EQ(actual.pxmlFwImage, expected.pxmlFwImage);
    EXPECT_EQ(actual.pxmlFwImage2, expected.pxmlFwImage2);
    EXPECT_EQ(actual.pxmlFwImage3, expected.pxmlFwImage3);
    EXPECT_EQ(actual.pxmlPSID, expected.pxmlPSID);
}

/// Runs each test in a scratch package directory under the build's test
/// work directory, with one adapter record (subsystem 8086:ABCD) and an event
/// log of its own; restores the working directory and the globals after.
struct catalogue_case;

// A test writes a catalogue, calls read() and then looks at fw_count() and entries(). The reader
// also works through globals: nic_count picks the record in g_ninfo that receives the count. A
// test that reads more than once therefore puts a fresh record in place before a lookup whose
// count it checks from zero.
class CatalogueRead : public ::testing::Test {
  protected:
    /// Reads each case's catalogue: the entries come back in order, and the
    /// rest of the buffer stays cleared.
    template <size_t N>
    void check_cases(const catalogue_case (&cases)[N]);

    void SetUp() override {
        fs::create_directories(VOREX_TEST_WORKDIR);
        // mkdtemp() replaces the X characters inside the string it is given, so the pattern must
        // be a writable string, and dir_ may be set from it only after the call.
        std::string pattern = std::string(VOREX_TEST_WORKDIR) + "/catalogue.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "nic_fw");
        // The reader opens nic_fw/NICFWData.xml relative to the working directory, so the process
        // has to stand in the scratch directory before the first lookup.
        cwd_.emplace(dir_);
        log_.emplace(log_path());
        ASSERT_NE(pevent_fout, nullptr);
        // One empty record at index 0, with nic_count pointing at it, is the least the reader
        // needs to store its count. It has no bus address, so warnings name no interface unless a
        // test sets one.
        g_ninfo.assign(1, nic_info{});
        nic_count = 0;
        sub_ven_id_new = "8086";
        sub_dev_id_new = "ABCD";
    }

    void TearDown() override {
        // The log ends before its directory is deleted, and the working directory is restored
        // before remove_all(), so that the process is not left standing in a directory that is
        // gone.
        log_.reset();
        g_ninfo.clear();
        nic_count = 0;
        sub_ven_id_new.clear();
        sub_dev_id_new.clear();
        cwd_.reset();
        // With an error_code, remove_all() reports a failed clean-up without throwing, so a
        // leftover directory does not fail a test that passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string log_path() const { return (dir_ / "events.log").string(); }
    std::string log_text() const { return read_whole(log_path()); }
    void reset_log() { log_->restart(); }

    /// Rewrites the catalogue in place. Two rewrites within one tick of the
    /// file system's clock can leave size and times alike, so the kept
    /// catalogue is dropped as a new run would start without it.
    void write_catalogue(const std::string& xml) const {
        {
            // The inner scope closes the stream, which flushes the text to the file before a
            // lookup can open it. Binary mode keeps bytes such as NUL or invalid UTF-8 exactly as
            // the test wrote them.
            std::ofstream out(catalogue_path(), std::ios::binary);
            out << xml;
        }
        catalogue_index::forget();
    }

    fs::path catalogue_path() const { return dir_ / "nic_fw" / "NICFWData.xml"; }

    /// Reads the catalogue for key into a fresh buffer of buffer_size entries;
    /// checks that libxml2 printed nothing.
    int read(const char* key = k_key, size_t buffer_size = k_max_fw_entries) {
        // Assigning cleared entries matters as much as the size: callers check that the entries
        // past the count are still empty, which would fail on values left by an earlier lookup.
        buffer_.assign(buffer_size, XMLFW_INFO{});
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        // The call is the one statement between starting and ending the capture. The result is
        // held until both captures have ended, so output from the library shows up as a failure of
        // its own and does not hide the lookup's result.
        const int result = read_NIC_FW_xml_file(key, buffer_);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        return result;
    }

    // Looks at record 0 whatever nic_count says. A test with several adapters has to read g_ninfo
    // itself.
    int32_t fw_count() const { return g_ninfo[0].fw_count; }
    // The reference shows the latest read() only; the next one refills the same buffer.
    const std::vector<XMLFW_INFO>& entries() const { return buffer_; }

    fs::path dir_;

  private:
    // Both are optional so that SetUp() and TearDown() decide when they begin and end. The order
    // there matters, as both depend on the scratch directory.
    std::optional<support::working_directory> cwd_;
    std::optional<support::scratch_log> log_;
    std::vector<XMLFW_INFO> buffer_;
};

// One document and the entries it must give, in document order. An empty list also means that the
// lookup has to return 0.
struct catalogue_case {
    const char* what;
    std::string xml;
    std::vector<XMLFW_INFO> expected;
};

// The cases share one fixture, so each starts with a new adapter record and a rewritten catalogue.
// The log is not restarted between cases, which lets the caller check once at the end that none of
// them wrote to it.
template <size_t N>
void CatalogueRead::check_cases(const catalogue_case (&cases)[N]) {
    for (const catalogue_case& c : cases) {
        SCOPED_TRACE(c.what);
        g_ninfo.assign(1, nic_info{});
        write_catalogue(c.xml);
        // The return value tells whether anything matched, not how many: two kept entries also
        // give 1.
        EXPECT_EQ(read(), c.expected.empty() ? 0 : 1);
        // Fatal because the loop below indexes by the expected size. A wrong count leaves the
        // function, so the cases after it are not run.
        ASSERT_EQ(fw_count(), static_cast<int32_t>(c.expected.size()));
        for (size_t k = 0; k < c.expected.size(); ++k) {
            SCOPED_TRACE("entry " + std::to_string(k));
            expect_entry(entries()[k], c.expected[k]);
        }
        // Entries past the count must equal a cleared one, which catches a value written to a slot
        // that was never counted.
        for (size_t k = c.expected.size(); k < entries().size(); ++k) {
            expect_entry(entries()[k], XMLFW_INFO{});
        }
    }
}

// Each case pins one rule of the matching: how values are compared, which attributes carry over
// from earlier elements, and which entry takes a rom or fwFile value. The reader works on the
// stream of attributes, so elements serve mainly as the point where a failed comparison or an
// unrelated element ends what an entry may take.
TEST_F(CatalogueRead, CollectsTheMatchingEntriesOfEachDocument) {
    // The leading blank separates these attributes from subdevid, since matching() ends without
    // one.
    const std::string full =
        " rom=\"1.2.3\" fwFile1=\"a1.bin\" fwFile2=\"a2.bin\" fwFile3=\"a3.bin\"";
    const catalogue_case cases[] = {
        {"two matches, in document order",
         doc("<nic " + matching("A") + full + "/>\n<nic " + matching("B") +
             " rom=\"1.2.4\" fwFile1=\"b1.bin\" fwFile2=\"b2.bin\" fwFile3=\"b3.bin\"/>\n"),
         {kept("A", "1.2.3", "a1.bin", "a2.bin", "a3.bin"),
          kept("B", "1.2.4", "b1.bin", "b2.bin", "b3.bin")}},
        {"DEVICE_TYPE ABCD matches the card type abcd",
         doc("<nic name=\"A\" venid=\"8086\" devid=\"1234\" subvenid=\"0000\" DEVICE_TYPE=\"ABCD\" "
             "subdevid=\"0000\" rom=\"1.0.0\"/>\n"),
         {kept("A", "1.0.0", std::nullopt, std::nullopt, std::nullopt, "ABCD")}},
        {"venid 0x8086 is written whole and never matches",
         doc("<nic name=\"A\" venid=\"0x8086\" devid=\"1234\" subvenid=\"0000\" "
             "DEVICE_TYPE=\"abcd\" "
             "subdevid=\"0000\" rom=\"1.0.0\"/>\n"),
         {}},
        {"venid 86 is padded with blanks and never matches",
         doc("<nic name=\"A\" venid=\"86\" devid=\"1234\" subvenid=\"0000\" DEVICE_TYPE=\"abcd\" "
             "subdevid=\"0000\" rom=\"1.0.0\"/>\n"),
         {}},
        {"the file's subvenid and subdevid values play no part",
         doc("<nic name=\"A\" venid=\"8086\" devid=\"1234\" subvenid=\"0000\" DEVICE_TYPE=\"abcd\" "
             "subdevid=\"not-an-id\" rom=\"2.0.0\"/>\n"),
         {kept("A", "2.0.0", std::nullopt)}},
        {"a failed comparison leaves the rest of its element unread",
         doc("<nic " + matching("A") + full +
             "/>\n<nic name=\"X\" venid=\"8086\" devid=\"9999\" subvenid=\"0\" "
             "DEVICE_TYPE=\"abcd\" "
             "subdevid=\"0\" rom=\"9.9.9\" fwFile1=\"x1.bin\" fwFile2=\"x2.bin\"/>\n<nic " +
             matching("B") + " rom=\"1.2.4\"/>\n"),
         {kept("A", "1.2.3", "a1.bin", "a2.bin", "a3.bin"), kept("B", "1.2.4", std::nullopt)}},
        {"... also when the failing element is the last of the file",
         doc("<nic " + matching("A") + full +
             "/>\n<nic name=\"X\" venid=\"8086\" devid=\"9999\" subvenid=\"0\" "
             "DEVICE_TYPE=\"abcd\" "
             "subdevid=\"0\" rom=\"9.9.9\" fwFile3=\"x3.bin\"/>\n"),
         {kept("A", "1.2.3", "a1.bin", "a2.bin", "a3.bin")}},
        {"rom and fwFile before subdevid go to no entry",
         doc("<nic " + matching("A") +
             " rom=\"1.0.0\"/>\n<nic rom=\"2.0.0\" fwFile2=\"late2.bin\" " + matching("B") +
             "/>\n"),
         {kept("A", "1.0.0", std::nullopt), kept("B", std::nullopt, std::nullopt)}},
        {"an element of another card type lends the entry before it nothing",
         doc("<nic " + matching("A") + full +
             "/>\n<nic name=\"B\" venid=\"8086\" devid=\"1234\" subvenid=\"0\" "
             "DEVICE_TYPE=\"ffff\" rom=\"9.9.9\" fwFile1=\"b1.bin\" fwFile2=\"b2.bin\" "
             "fwFile3=\"b3.bin\"/>\n"),
         {kept("A", "1.2.3", "a1.bin", "a2.bin", "a3.bin")}},
        {"an entry split over nested elements takes each of them",
         doc("<nic " + matching("A") +
             "><version rom=\"1.2.3\"/><image fwFile1=\"a1.bin\"/>"
             "<image fwFile2=\"a2.bin\"/>\n<image fwFile3=\"a3.bin\"/></nic>\n"),
         {kept("A", "1.2.3", "a1.bin", "a2.bin", "a3.bin")}},
        {"after an element with any key attribute, elements without one give nothing",
         doc("<nic " + matching("A") + " rom=\"1.0.0\"/>\n<other name=\"X\"/>\n" +
             "<image fwFile1=\"x1.bin\"/>\n<nic subvenid=\"0\"/><image fwFile2=\"x2.bin\"/>\n"),
         {kept("A", "1.0.0", std::nullopt)}},
        {"rom and fwFile before any match are ignored",
         doc("<nic rom=\"2.0.0\" fwFile1=\"early.bin\" " + matching("A") + "/>\n"),
         {kept("A", std::nullopt, std::nullopt)}},
        {"an element without DEVICE_TYPE uses the last one met",
         doc("<nic name=\"X\" venid=\"8086\" devid=\"5555\" subvenid=\"0\" DEVICE_TYPE=\"abcd\" "
             "subdevid=\"0\"/>\n"
             "<nic name=\"A\" venid=\"8086\" devid=\"1234\" subvenid=\"0\" subdevid=\"0\" "
             "rom=\"3.0.0\"/>\n"
             "<nic name=\"Y\" DEVICE_TYPE=\"ffff\" subdevid=\"0\"/>\n"
             "<nic name=\"Z\" venid=\"8086\" devid=\"1234\" subvenid=\"0\" subdevid=\"0\"/>\n"),
         {kept("A", "3.0.0", std::nullopt)}},
        {"an attribute never met matches nothing (no subvenid)",
         doc("<nic name=\"A\" venid=\"8086\" devid=\"1234\" DEVICE_TYPE=\"abcd\" "
             "subdevid=\"0\"/>\n"),
         {}},
        {"an attribute never met matches nothing (no venid)",
         doc("<nic name=\"A\" devid=\"1234\" subvenid=\"0\" DEVICE_TYPE=\"abcd\" "
             "subdevid=\"0\"/>\n"),
         {}},
        {"element names and nesting play no part",
         doc("<a name=\"N\" venid=\"8086\"><b devid=\"1234\" subvenid=\"0\"><c "
             "DEVICE_TYPE=\"abcd\" "
             "subdevid=\"0\"/><d rom=\"4.0.0\" fwFile1=\"n1.bin\"/></b>text<e "
             "fwFile3=\"n3.bin\"/></a>\n"),
         {kept("N", "4.0.0", "n1.bin", std::nullopt, "n3.bin")}},
        {"malformed XML after a match keeps the match",
         "<?xml version=\"1.0\"?>\n<catalogue>\n<nic " + matching("A") + full +
             "/>\n<nic name=\"B\" venid=",
         {kept("A", "1.2.3", "a1.bin", "a2.bin", "a3.bin")}},
        {"attributes after a matching subdevid carry over; after a failing one they do not, "
         "and the failing element ends what the match before takes",
         doc("<nic venid=\"8086\" devid=\"1234\" subvenid=\"0\" DEVICE_TYPE=\"abcd\" "
             "subdevid=\"0\" name=\"T1\" rom=\"1\"/>\n"
             "<nic subdevid=\"0\" rom=\"2\"/>\n"
             "<nic subdevid=\"0\" DEVICE_TYPE=\"ffff\" fwFile1=\"f3\"/>\n"
             "<nic subdevid=\"0\" rom=\"4\"/>\n"
             "<nic devid=\"5555\" subdevid=\"0\" DEVICE_TYPE=\"abcd\" venid=\"1\"/>\n"
             "<nic devid=\"1234\" subdevid=\"0\" rom=\"5\"/>\n"
             "<nic fwFile2=\"late\"/>\n"),
         {[] {
              // Element 1 matches before its name is read, so entry 0 has no name and rom "1".
              // Element 2 matches on carried values and takes the name T1 and rom "2". Element 3
              // still matches, as its "ffff" follows subdevid, and takes "f3". Element 4 fails on
              // that "ffff". Element 5 fails too, leaving its DEVICE_TYPE "abcd" unread, so
              // element 6 still compares "ffff" and fails. Three entries remain, and "late" goes
              // to none.
              XMLFW_INFO first = kept("-", "1", std::nullopt);
              // kept() always sets a name, so the placeholder is removed to leave the field
              // absent.
              first.pxmlName.reset();
              return first;
          }(),
          kept("T1", "2", std::nullopt), kept("T1", std::nullopt, "f3")}},
        {"an element without fwFile2 leaves it absent",
         doc("<nic " + matching("A") + " rom=\"1.0.0\" fwFile1=\"a1.bin\" fwFile3=\"a3.bin\"/>\n"),
         {kept("A", "1.0.0", "a1.bin", std::nullopt, "a3.bin")}},
        {"no element at all", doc(""), {}},
        {"not XML at all", "this is not a catalogue", {}},
    };
    check_cases(cases);
    // Elements that do not match, broken XML after a match and text that is no XML at all are all
    // passed over without a log entry.
    EXPECT_EQ(log_text(), "");
}

// An entry may take each of rom, fwFile1, fwFile2 and fwFile3 once. A second value makes it
// unclear which file belongs to the card, so the whole entry is dropped with a warning, and the
// entries around it stay.
TEST_F(CatalogueRead, LeavesOutAnEntryGivenASecondRomOrImage) {
    const std::string full =
        " rom=\"1.2.3\" fwFile1=\"a1.bin\" fwFile2=\"a2.bin\" fwFile3=\"a3.bin\"";
    // A complete match placed after the faulty entry in several cases. It shows that dropping one
    // entry does not stop the reading.
    const std::string b = "<nic " + matching("B") + " rom=\"2.0.0\" fwFile1=\"b1.bin\"/>\n";
    // Holds a %s for the attribute's name, which the warning helper below fills in, so it must go
    // through that helper before it is compared with the log.
    const std::string warning_a = "Catalogue entry \"A\" matching " + std::string(k_key) +
                                  " has a second %s value; the entry is not used\n";
    struct fault_case {
        const char* what;
        std::string xml;
        std::vector<XMLFW_INFO> expected;
        std::vector<std::string> warnings;  ///< the log's texts, in order
        const char* address = nullptr;      ///< the adapter record's, if any
        // The last case sets 2 for three matching elements. A takes the first slot, B is dropped
        // for its second fwFile1, and C takes the second slot. The exact log comparison also shows
        // that no overflow is reported, so a dropped entry does not count towards the limit.
        size_t buffer_size = k_max_fw_entries;
    };
    const auto warning = [](const std::string& form, const char* attribute) {
        return fmt_text(form.c_str(), attribute);
    };
    const fault_case cases[] = {
        {"a second fwFile3 from an element after the entry's own",
         doc("<nic " + matching("A") + full + "/>\n<image fwFile3=\"other3.bin\"/>\n" + b),
         {kept("B", "2.0.0", "b1.bin")},
         {warning(warning_a, "fwFile3")}},
        {"a second rom from a nested element, even of the same value",
         doc("<nic " + matching("A") + " rom=\"1.2.3\"><v rom=\"1.2.3\"/></nic>\n" + b),
         {kept("B", "2.0.0", "b1.bin")},
         {warning(warning_a, "rom")}},
        {"what follows the second value gives the entry back nothing",
         doc("<nic " + matching("A") +
             "><i fwFile1=\"a1.bin\"/><i fwFile1=\"x1.bin\"/><i rom=\"1.0.0\"/>"
             "<i fwFile1=\"y1.bin\"/></nic>\n"),
         {},
         {warning(warning_a, "fwFile1")}},
        {"the warning names the adapter's interface",
         doc("<nic " + matching("A") + full + "/>\n<image fwFile2=\"other2.bin\"/>\n"),
         {},
         {"Catalogue entry \"A\" matching " + std::string(k_key) +
          " for interface 0000:81:00.0 has a second fwFile2 value; the entry is not used\n"},
         "0000:81:00.0"},
        {"an entry without a name",
         doc("<nic venid=\"8086\" devid=\"1234\" subvenid=\"0\" DEVICE_TYPE=\"abcd\" "
             "subdevid=\"0\" rom=\"1\"/>\n<x rom=\"2\"/>\n"),
         {},
         {"Catalogue entry without a name matching " + std::string(k_key) +
          " has a second rom value; the entry is not used\n"}},
        {"the entry left out takes no room in the buffer",
         doc("<nic " + matching("A") + full + "/>\n" + b + "<x fwFile1=\"again.bin\"/>\n" +
             "<nic " + matching("C") + " rom=\"3.0.0\"/>\n"),
         {kept("A", "1.2.3", "a1.bin", "a2.bin", "a3.bin"), kept("C", "3.0.0", std::nullopt)},
         {"Catalogue entry \"B\" matching " + std::string(k_key) +
          " has a second fwFile1 value; the entry is not used\n"},
         nullptr,
         2},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        g_ninfo.assign(1, nic_info{});
        // Without an address the warning has no "for interface" part, which is why the record is
        // touched only when the case gives one.
        if (c.address != nullptr) {
            g_ninfo[0].pbus_info = c.address;
        }
        // Each case compares the whole log, so the warnings of the case before must be gone.
        reset_log();
        write_catalogue(c.xml);
        EXPECT_EQ(read(k_key, c.buffer_size), c.expected.empty() ? 0 : 1);
        ASSERT_EQ(fw_count(), static_cast<int32_t>(c.expected.size()));
        // Runs over the whole buffer, not just the count, so a dropped entry that left values
        // behind in a later slot is found.
        for (size_t k = 0; k < entries().size(); ++k) {
            SCOPED_TRACE("entry " + std::to_string(k));
            expect_entry(entries()[k], k < c.expected.size() ? c.expected[k] : XMLFW_INFO{});
        }
        std::string log;
        for (const std::string& text : c.warnings) {
            // The text already ends in a line break, and the log adds another, so a blank line
            // follows each entry. Comparing for equality also fails on an extra or repeated
            // warning.
            log += std::string(tag_warning) + " [T] " + text + "\n";
        }
        EXPECT_EQ(support::without_time_stamps(log_text()), log);
    }
}

// Too many matches are not an error: the lookup still returns 1 and the count stops at the
// buffer's size. The two sizes show that the limit comes from the buffer passed in and not from a
// fixed number, and that one element too many is enough for the warning.
TEST_F(CatalogueRead, KeepsWhatTheBufferHoldsAndWarnsOnce) {
    struct overflow_case {
        size_t buffer_size;
        int elements;
    };
    for (const overflow_case& c : {overflow_case{100, 105}, overflow_case{2, 3}}) {
        SCOPED_TRACE("buffer " + std::to_string(c.buffer_size));
        g_ninfo.assign(1, nic_info{});
        reset_log();
        std::string body;
        for (int i = 0; i < c.elements; ++i) {
            const std::string n = std::to_string(i);
            // The number goes into each value, so an entry tells which element it came from:
            // element 99 gives E99, 1.0.99, f99.bin and s99.bin.
            body += "<nic " + matching("E" + n) + " rom=\"1.0." + n + "\" fwFile1=\"f" + n +
                    ".bin\" fwFile2=\"s" + n + ".bin\"/>\n";
        }
        write_catalogue(doc(body));
        EXPECT_EQ(read(k_key, c.buffer_size), 1);
        ASSERT_EQ(fw_count(), static_cast<int32_t>(c.buffer_size));
        // The last slot is the one an overflow would overwrite. With room for 100 and 105 elements
        // it must hold element 99, not element 104.
        const size_t last = c.buffer_size - 1;
        const std::string n = std::to_string(last);
        expect_entry(entries()[last],
                     kept(("E" + n).c_str(), "1.0." + n, "f" + n + ".bin", "s" + n + ".bin"));
        const std::string size_text = std::to_string(c.buffer_size);
        const std::string warning = "More than " + size_text + " catalogue entries match " + k_key +
                                    "; the first " + size_text + " are kept\n";
        const std::string log = log_text();
        EXPECT_EQ(log.rfind(tag_warning, 0), 0u) << log;
        EXPECT_NE(log.find("] " + warning), std::string::npos) << log;
        // The search starts at 1 to skip the tag that the log begins with. Finding no other shows
        // a single warning, even where five elements were too many.
        EXPECT_EQ(log.find(tag_warning, 1), std::string::npos) << log;
    }
}

// The value is 102,400 characters long and is used both as the name and as an image file, so a
// fixed-size buffer or a value handed over in pieces would show as a shortened or split field.
TEST_F(CatalogueRead, KeepsAHundredKilobyteValueWhole) {
    const std::string big(100 * 1024, 'n');
    write_catalogue(doc("<nic " + matching(big) + " rom=\"1.0.0\" fwFile1=\"" + big + "\"/>\n"));
    EXPECT_EQ(read(), 1);
    ASSERT_EQ(fw_count(), 1);
    expect_entry(entries()[0], kept(big.c_str(), "1.0.0", big));
}

// The order of the two rounds matters: the first relies on SetUp() having created nic_fw without a
// catalogue, and the second then puts a directory in the file's place. Both must end alike.
TEST_F(CatalogueRead, AMissingCatalogueEndsTheProcessAfterOneLogLine) {
    for (const bool as_directory : {false, true}) {
        SCOPED_TRACE(as_directory ? "catalogue path is a directory" : "no catalogue");
        reset_log();
        if (as_directory) {
            fs::create_directories(dir_ / "nic_fw" / "NICFWData.xml");
        }
        std::vector<XMLFW_INFO> buffer(k_max_fw_entries);
        // The lookup runs in a child process, which must end with code 1 and print nothing to
        // standard error. Changes it makes to the buffer or the globals are not seen here; the log
        // file is what the parent can check.
        EXPECT_EXIT(read_NIC_FW_xml_file(k_key, buffer), ::testing::ExitedWithCode(1), "^$");
        const std::string log = log_text();
        EXPECT_EQ(log.rfind(tag_error, 0), 0u) << log;
        const std::string line = "] Unable to open nic_fw/NICFWData.xml\n\n";
        // Fatal because a log shorter than the line would make the subtraction below wrap around
        // and substr() throw.
        ASSERT_GE(log.size(), line.size());
        EXPECT_EQ(log.substr(log.size() - line.size()), line) << log;
        // The log ends in two line breaks. If the first one found is the second-last character, no
        // other line comes before it.
        EXPECT_EQ(log.find('\n'), log.size() - 2) << "one entry only";
    }
}

// An entry counts as soon as its start tag has been read to the closing '>', and nothing after the
// first error counts, however well formed it is. Several cases therefore place a valid entry after
// the error and expect it to be missing.
TEST_F(CatalogueRead, KeepsTheEntriesBeforeTheFirstError) {
    const std::string a = "<nic " + matching("A") + " rom=\"1.0.0\" fwFile1=\"a1.bin\"/>\n";
    const std::string b = "<nic " + matching("B") + " rom=\"2.0.0\" fwFile1=\"b1.bin\"/>\n";
    // Text that puts the error some way behind the match, beyond what the
    // parser reads ahead.
    const std::string filler = "<other note=\"" + std::string(200, 'x') + "\"/>\n";
    // Opens the root without closing it, so a case can cut the document off at a point of its
    // choosing. doc() would close it.
    const std::string start = "<?xml version=\"1.0\"?>\n<catalogue>\n";
    const XMLFW_INFO kept_a = kept("A", "1.0.0", "a1.bin");
    const XMLFW_INFO kept_b = kept("B", "2.0.0", "b1.bin");
    // The NUL byte is added as a string of its own, since inside a literal it would end the text
    // there. The other odd bytes are hex escapes followed by a blank or another escape, so that no
    // letter after them is read as part of the number.
    const catalogue_case cases[] = {
        {"an unclosed tag right after the match", start + a + "<nic name=\"x\"\n", {kept_a}},
        {"stray text after the root of a small catalogue", doc(a) + "stray\n", {kept_a}},
        {"a second root after the first", doc(a) + "<catalogue/>\n", {kept_a}},
        {"a truncation inside a later entry",
         start + a + filler + b + "<nic " + matching("C") + " rom=\"3.",
         {kept_a, kept_b}},
        {"a bare & in a later value",
         start + a + b + "<nic name=\"R & D\"/>\n" + doc(""),
         {kept_a, kept_b}},
        {"a bare & in the text", start + a + "R & D\n</catalogue>\n", {kept_a}},
        {"mismatched tags within half a kilobyte after the match",
         start + a + filler + "<Open></Close>\n" + b + "</catalogue>\n",
         {kept_a}},
        {"a duplicate attribute spoils its own element",
         start + a + "<nic " + matching("B") + " rom=\"2.0.0\" rom=\"2.0.1\"/>\n" + b,
         {kept_a}},
        {"an error before any match", start + "<nic name=\"x\" = />\n" + a + "</catalogue>\n", {}},
        {"a lone < after the match, in a large catalogue",
         start + a +
             [&] {
                 std::string many;
                 // Each filler is 217 characters long, so 2000 of them put about 434,000
                 // characters between the first match and the error. This covers a document far
                 // larger than what is parsed in one go, where the entry just before the error
                 // must still be kept.
                 for (int i = 0; i < 2000; ++i) {
                     many += filler;
                 }
                 return many;
             }() +
             b + "<\n" + "</catalogue>\n",
         {kept_a, kept_b}},
        {"bytes that are not UTF-8 after the match",
         start + a + b + "<nic name=\"\xff\xfe\"/>\n",
         {kept_a, kept_b}},
        {"an end tag without '>' right after the match", start + a + "</catalogue\"", {kept_a}},
        {"an end tag without '>' that closes the match",
         start + "<nic " + matching("A") + " rom=\"1.0.0\" fwFile1=\"a1.bin\"></nic\" x>\n",
         {kept_a}},
        // A start tag whose attributes end without '>' is never the
        // element's: what follows the cut may have held more of them.
        {"a start tag cut after a blank at the end of the file",
         start + a + "<nic " + matching("B") + " rom=\"2.0.0\" ",
         {kept_a}},
        {"a start tag cut by a control byte",
         start + a + "<nic " + matching("B") + " rom=\"2.0.0\" \x01 fwFile1=\"b1.bin\"/>\n" +
             "</catalogue>\n",
         {kept_a}},
        {"a start tag with an undeclared prefix cut by a NUL byte",
         start + a + "<r:nic " + matching("B") + " " + std::string(1, '\0') +
             " rom=\"2.0.0\"/>\n</catalogue>\n",
         {kept_a}},
        {"a start tag cut by bytes its declared encoding cannot hold",
         "<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n<catalogue>\n" + a + "<nic " + matching("B") +
             " \x92\x9e rom=\"2.0.0\"/>\n</catalogue>\n",
         {kept_a}},
    };
    check_cases(cases);
    // A broken document is not reported in the log; the entries before the error are simply used.
    EXPECT_EQ(log_text(), "");
}

// The adapters share one parsed catalogue, but the overflow belongs to each lookup, so the warning
// must come again for the second adapter with its own address.
TEST_F(CatalogueRead, TheOverflowWarningNamesEachAdapter) {
    std::string body;
    // The bound is inclusive, which gives 101 elements for a buffer of 100, the smallest overflow.
    for (int i = 0; i <= k_max_fw_entries; ++i) {
        body += "<nic " + matching("E" + std::to_string(i)) + " rom=\"1.0.0\"/>\n";
    }
    write_catalogue(doc(body));
    g_ninfo.assign(2, nic_info{});
    g_ninfo[0].pbus_info = "0000:81:00.0";
    g_ninfo[1].pbus_info = "0000:82:00.0";
    // The global itself is the loop variable because the reader takes the current adapter from it.
    // The count is read from that adapter's record, as fw_count() would look at the first one both
    // times.
    for (nic_count = 0; nic_count < 2; ++nic_count) {
        EXPECT_EQ(read(), 1);
        EXPECT_EQ(g_ninfo[static_cast<size_t>(nic_count)].fw_count, k_max_fw_entries);
    }
    // The loop leaves 2 behind, one past the last record, so the index is put back before anything
    // else uses it.
    nic_count = 0;
    const std::string log = support::without_time_stamps(log_text());
    EXPECT_EQ(log,
              "[WARNING]   [T] More than 100 catalogue entries match 8086-1234-8086-ABCD-abcd for "
              "interface 0000:81:00.0; the first 100 are kept\n\n"
              "[WARNING]   [T] More than 100 catalogue entries match 8086-1234-8086-ABCD-abcd for "
              "interface 0000:82:00.0; the first 100 are kept\n\n");
}

// Fifty rounds with two lookups each make 100 lookups, and the parse count may rise by one. The
// second half then changes the file and expects the new content at once.
TEST_F(CatalogueRead, IsParsedOnceAndAgainOnlyWhenTheFileChanges) {
    write_catalogue(doc("<nic " + matching("A") + " rom=\"1.0.0\"/>\n"));
    // Taken after write_catalogue(), which drops the kept catalogue, so the one parse expected
    // below is that of the first lookup.
    const unsigned long before = catalogue_index::parse_count();
    for (int adapter = 0; adapter < 50; ++adapter) {
        g_ninfo.assign(1, nic_info{});
        EXPECT_EQ(read(), 1);
        ASSERT_EQ(fw_count(), 1);
        EXPECT_EQ(entries()[0].pxmlName, "A");
        // An adapter that matches nothing is answered from the same read.
        g_ninfo.assign(1, nic_info{});
        EXPECT_EQ(read("8086-9999-8086-ABCD-abcd"), 0);
    }
    EXPECT_EQ(catalogue_index::parse_count(), before + 1);

    struct change {
        const char* what;
        // These changes do not go through write_catalogue(), since its forget() would force a new
        // parse. Here the reader has to notice the change from the file alone.
        std::function<void(const std::string&)> make;
    };
    const std::vector<change> changes = {
        {"replaced by a new file",
         [this](const std::string& xml) {
             // The temporary stream is closed at the end of its statement, so the new file is
             // complete before rename() puts it in the old one's place.
             const fs::path fresh = dir_ / "fresh.xml";
             std::ofstream(fresh, std::ios::binary) << xml;
             fs::rename(fresh, catalogue_path());
         }},
        {"rewritten in place, with a new modification time",
         [this](const std::string& xml) {
             // G1 and G2 have the same length, so this rewrite keeps both the file and its size,
             // and only the times give it away. The time is moved on by five seconds because a
             // quick rewrite could fall within the same clock tick.
             std::ofstream(catalogue_path(), std::ios::binary) << xml;
             fs::last_write_time(catalogue_path(),
                                 fs::last_write_time(catalogue_path()) + std::chrono::seconds(5));
         }},
    };
    int generation = 0;
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        const std::string name = "G" + std::to_string(++generation);
        c.make(doc("<nic " + matching(name) + " rom=\"2.0.0\"/>\n"));
        g_ninfo.assign(1, nic_info{});
        EXPECT_EQ(read(), 1);
        ASSERT_EQ(fw_count(), 1);
        EXPECT_EQ(entries()[0].pxmlName, name);
    }
}

// Reading ahead must save work without changing an answer. Parse counts show whether its result
// was used, and the entry names show which version of the file the lookup answered from.
TEST_F(CatalogueRead, AReadAheadIsUsedOnlyWhileTheFileIsTheSameOne) {
    write_catalogue(doc("<nic " + matching("Early") + " rom=\"1.0.0\"/>\n"));
    unsigned long before = catalogue_index::parse_count();
    catalogue_index::prefetch(g_XMLFwFile);
    catalogue_index::prefetch(g_XMLFwFile);  // one read at a time
    EXPECT_EQ(read(), 1);
    ASSERT_EQ(fw_count(), 1);
    EXPECT_EQ(entries()[0].pxmlName, "Early");
    // Two requests and one lookup add a single parse: the second request starts nothing, and the
    // lookup takes the result of the first.
    EXPECT_EQ(catalogue_index::parse_count(), before + 1);
    // A catalogue is kept already: nothing more is read ahead.
    catalogue_index::prefetch(g_XMLFwFile);
    catalogue_index::settle();
    EXPECT_EQ(catalogue_index::parse_count(), before + 1);

    // Replaced after the read ahead began: the lookup reads the new file.
    write_catalogue(doc("<nic " + matching("Early") + " rom=\"1.0.0\"/>\n"));
    // Taken again because write_catalogue() has dropped the kept catalogue, which makes the next
    // request read the file anew.
    before = catalogue_index::parse_count();
    catalogue_index::prefetch(g_XMLFwFile);
    catalogue_index::settle();
    const fs::path fresh = dir_ / "fresh.xml";
    std::ofstream(fresh, std::ios::binary) << doc("<nic " + matching("Late") + " rom=\"2.0.0\"/>\n");
    fs::rename(fresh, catalogue_path());
    g_ninfo.assign(1, nic_info{});
    EXPECT_EQ(read(), 1);
    ASSERT_EQ(fw_count(), 1);
    EXPECT_EQ(entries()[0].pxmlName, "Late");
    // One parse is the read ahead of the old file, whose result is not used, and the other is the
    // lookup's own read of the new file.
    EXPECT_EQ(catalogue_index::parse_count(), before + 2);

    // Nothing to read ahead: the lookup still ends the process, as without it.
    catalogue_index::forget();
    fs::remove(catalogue_path());
    catalogue_index::prefetch(g_XMLFwFile);
    std::vector<XMLFW_INFO> buffer(k_max_fw_entries);
    EXPECT_EXIT(read_NIC_FW_xml_file(k_key, buffer), ::testing::ExitedWithCode(1), "^$");
    EXPECT_NE(log_text().find("Unable to open nic_fw/NICFWData.xml"), std::string::npos);
}

// A kept catalogue does not stand in for a missing file. The first lookup leaves a parsed one
// behind, yet the next must exit with code 1, so the file's presence has to be checked at each
// lookup and not only when parsing.
TEST_F(CatalogueRead, ACatalogueRemovedAfterTheFirstLookupStillEndsTheProcess) {
    write_catalogue(doc("<nic " + matching("A") + " rom=\"1.0.0\"/>\n"));
    EXPECT_EQ(read(), 1);
    fs::remove(catalogue_path());
    std::vector<XMLFW_INFO> buffer(k_max_fw_entries);
    EXPECT_EXIT(read_NIC_FW_xml_file(k_key, buffer), ::testing::ExitedWithCode(1), "^$");
    EXPECT_NE(log_text().find("] Unable to open nic_fw/NICFWData.xml\n"), std::string::npos);
}

/// A listening TCP socket on the loopback interface, to see whether anything
/// tried to fetch from it.
class loopback_listener {
  public:
    // The port is left at zero, so the system picks a free one, and getsockname() reads back
    // which. The conditions run in order and stop at the first failure, leaving port() at 0 as the
    // sign that nothing is listening. The socket is non-blocking so that was_contacted() can ask
    // without waiting.
    loopback_listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~loopback_listener() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int port() const { return port_; }
    // The system completes a connection in the listen queue before anyone accepts it, so an
    // attempt made during a lookup is still found afterwards. Each call takes one connection off
    // the queue, and an empty queue gives false at once.
    bool was_contacted() const {
        const int client = accept(fd_, nullptr, nullptr);
        if (client >= 0) {
            close(client);
            return true;
        }
        return false;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The parser may stop at an entity or pass over it, and the test accepts both. What it does not
// accept is an entry with expanded or outside content, or a connection to the listener.
TEST_F(CatalogueRead, ExpandsNoEntityAndFetchesNothing) {
    // An external file that would add a matching element if it were read.
    const std::string outside = (dir_ / "outside.xml").string();
    {
        std::ofstream out(outside);
        // The element would match k_key if it were pulled in, so reading the file would show up as
        // an additional entry named FROM_OUTSIDE.
        out << "<nic " << matching("FROM_OUTSIDE") << " rom=\"6.6.6\"/>";
    }
    loopback_listener listener;
    // Without a listening port, the check that nothing was contacted would pass for no reason, so
    // the test stops here.
    ASSERT_NE(listener.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());

    std::string bomb = "<!DOCTYPE catalogue [\n<!ENTITY lol0 \"lol\">\n";
    // Each level refers ten times to the one below. The base is three characters long, so lol9
    // would expand to 3 times 10 to the 9th, or 3,000,000,000 characters, from a document of a few
    // kilobytes.
    for (int level = 1; level <= 9; ++level) {
        std::string refs;
        for (int i = 0; i < 10; ++i) {
            refs += "&lol" + std::to_string(level - 1) + ";";
        }
        bomb += "<!ENTITY lol" + std::to_string(level) + " \"" + refs + "\">\n";
    }
    bomb += "]>\n";
    // Stands ahead of the entity in each document, so it is the one entry that may be kept.
    const std::string first = "<nic " + matching("A") + " rom=\"1.0.0\"/>\n";

    struct hostile_case {
        const char* what;
        std::string xml;
    };
    const hostile_case cases[] = {
        {"entity bomb in an attribute value", doc(first + "<nic name=\"&lol9;\"/>\n", bomb)},
        {"entity bomb in the text", doc(first + "<t>&lol9;</t>\n", bomb)},
        {"external file entity in the text",
         doc(first + "<t>&ext;</t>\n",
             "<!DOCTYPE catalogue [<!ENTITY ext SYSTEM \"file://" + outside + "\">]>\n")},
        {"external file entity in an attribute",
         doc(first + "<nic name=\"&ext;\"/>\n",
             "<!DOCTYPE catalogue [<!ENTITY ext SYSTEM \"file://" + outside + "\">]>\n")},
        {"system password file as an entity",
         doc(first + "<t>&pw;</t><nic name=\"&pw;\"/>\n",
             "<!DOCTYPE catalogue [<!ENTITY pw SYSTEM \"file:///etc/passwd\">]>\n")},
        {"external DTD and entity over http",
         doc(first + "<t>&net;</t>\n", "<!DOCTYPE catalogue SYSTEM \"" + url +
                                           "/catalogue.dtd\" [<!ENTITY net SYSTEM \"" + url +
                                           "/entity.xml\">]>\n")},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        g_ninfo.assign(1, nic_info{});
        write_catalogue(c.xml);
        const int result = read();
        // The count may be 0 or 1 depending on where the parser stops, so the return value is
        // checked against the count and not against a fixed number.
        EXPECT_EQ(result, fw_count() != 0 ? 1 : 0);
        // Whatever the parser accepted before it stopped, every kept entry is
        // the document's own first element, unexpanded.
        ASSERT_LE(fw_count(), 1);
        for (int32_t k = 0; k < fw_count(); ++k) {
            expect_entry(entries()[k], kept("A", "1.0.0", std::nullopt));
        }
        // Checked after each case, so a connection is reported under the document that caused it.
        EXPECT_FALSE(listener.was_contacted());
    }
}

}  // namespace
