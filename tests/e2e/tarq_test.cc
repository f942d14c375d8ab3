// tarq against SCSI devices played by the SG_IO stand-in: each case lays out a device's
// answers (standard INQUIRY data and VPD pages), runs tarq on it as a udev rule would and
// checks what it prints and how it exits. Every case also runs tarq's sanitizer build, so
// a device answer that makes tarq read or write outside its buffers fails the case.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers/i386_program.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

// Handed to i386_command together with TARQ_BIN. The sanitizer build gets checked_standin_lib
// instead, because a preloaded library must have the same architecture as the program that loads
// it.
const std::string standin_lib = SG_STANDIN_LIB;
const std::string checked_bin = std::string(TEST_BINARY_DIR) + "/tarq/tarq_checked";
const std::string checked_standin_lib =
    std::string(TEST_BINARY_DIR) + "/tests/standin/libsg_standin_host.so";

// ---- device answers ---------------------------------------------------------------

bytes ascii(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fixed-width INQUIRY text field: padded with spaces, as devices send it.
bytes field(const std::string &s, size_t width)
{
    // The cut comes first and the padding second, so the result is exactly width bytes: "ACME" at
    // width 8 gains four spaces, and longer text loses its tail.
    std::string f = s.substr(0, width);
    f.resize(width, ' ');
    return ascii(f);
}

bytes std_inquiry(const std::string &vendor, const std::string &model, const std::string &rev,
                  unsigned char byte1 = 0x00)
{
    // Byte 4 counts the bytes that follow it: 31 after the first 5 makes 36, which is the 8 header
    // bytes plus 8 + 16 + 4 of text. byte1 is a parameter because its top bit marks removable
    // media, and a VPD page carries its page code in the same place.
    return cat({{0x00, byte1, 0x06, 0x02, 31, 0x00, 0x00, 0x02}, field(vendor, 8),
                field(model, 16), field(rev, 4)});
}

// VPD page whose length byte says what the data holds.
bytes vpd(unsigned char page, const bytes &data)
{
    // The length is a single byte, so data must stay at or below 255 bytes or the count wraps.
    return cat({{0x00, page, 0x00, static_cast<unsigned char>(data.size())}, data});
}

// VPD page with a length byte of the test's choosing.
bytes vpd_claiming(unsigned char page, unsigned char claimed, const bytes &data)
{
    // The claimed length and the real data are independent, so a page can promise more than it
    // delivers or more than tarq's buffer can take.
    return cat({{0x00, page, 0x00, claimed}, data});
}

constexpr unsigned char BINARY = 1, ASCII = 2, UTF8 = 3;
constexpr unsigned char LU = 0, PORT = 1, TARGET = 2;

bytes desig(unsigned char code_set, unsigned char type, unsigned char assoc, const bytes &id)
{
    // Association goes in the high half of the second byte and type in the low half: a target port
    // group (type 5, PORT) gives 0x15. The last header byte is the identifier's length, so an
    // identifier must fit in 255 bytes.
    return cat({{code_set, static_cast<unsigned char>(assoc << 4 | type), 0x00,
                 static_cast<unsigned char>(id.size())},
                id});
}

bytes tpg(unsigned group)
{
    // Two reserved bytes come before the group number, which is big-endian: group 0x102 becomes 00
    // 00 01 02, and tarq is expected to print it as "Target: 102".
    return desig(BINARY, 5, PORT, {0, 0, static_cast<unsigned char>(group >> 8),
                                   static_cast<unsigned char>(group)});
}

bytes repeat(unsigned char b, size_t n)
{
    // The parentheses matter: braces would select the initializer-list constructor and ask for a
    // two-element vector rather than n copies of b.
    return bytes(n, b);
}

std::string hex_of(const bytes &b)
{
    // Lower case without separators, the form in which the expected serials show binary
    // identifiers.
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Page 0x00 lists the pages a device supports. With 0x83 in the list tarq is expected to identify
// the disk from that page; without it the cases expect the fallback serial that starts with "S".
const bytes pages_80_83 = vpd(0x00, {0x00, 0x80, 0x83});

// ---- running tarq -------------------------------------------------------------------

struct run_result {
    // Stays -1 when the program could not be started, a value that no expected status equals.
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::string log; // what the stand-in saw
};

std::string read_file(const fs::path &p)
{
    // A file that cannot be opened reads as an empty string. Cases that expect no request at all
    // therefore compare equal to "" even when no log was created.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_hex(const fs::path &p, const bytes &b)
{
    std::ofstream f(p);
    // Sixteen byte values to a line, separated by spaces; the line break goes before bytes 16, 32
    // and so on, so the file does not start with an empty line.
    for (size_t i = 0; i < b.size(); i++)
        f << (i % 16 == 0 ? (i ? "\n" : "") : " ") << hex_of({b[i]});
    f << "\n";
}

// Starts a program with extra environment, waits for it with a deadline and collects its
// output. Returns false when the program could not be executed at all.
bool spawn_wait(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                const fs::path &dir, run_result &r)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++) {
        if (std::strncmp(*e, "SG_STANDIN_", 11) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            envs.push_back(*e);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // These arrays hold pointers into the strings of argv and envs. They are filled only after
    // envs is complete, because a later push_back could move its strings and leave the pointers
    // dangling.
    std::vector<char *> cargv, cenv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string &e : envs)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
    // loop below merely waits. O_TRUNC discards what the previous run on the same device left.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // The error comes back as the return value, not through errno.
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;

    // A steady clock keeps the deadline right even if the system time is changed during the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int wstatus = 0;
    // With WNOHANG, waitpid returns 0 as long as the child is still running; the sleep at the end
    // of the loop keeps this from being a busy wait.
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // This second wait blocks until the killed child is reaped, so no zombie remains and
            // wstatus is filled in. A hung program then shows up as status 137, that is 128 + 9.
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The shell's convention, which keeps a crash apart from an ordinary failure: a segmentation
    // fault, signal 11, reads as 139 and not as the 1 that error cases expect.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out);
    r.err = read_file(err);
    return true;
}

// One device: its answer files by name ("inquiry", "page00", ...), commands that fail.
struct device {
    // Each key becomes a file name with ".hex" added. Leaving a page out is how a case describes a
    // device that rejects the request for it.
    std::map<std::string, bytes> answers;
    // Name of the request whose ioctl is to fail, such as "page83"; when empty, the variable is
    // not passed on.
    std::string fail;
    std::string fixture_dir; // answers from a fixture directory instead
};

// Owns a temporary directory from construction to destruction. Copying is deleted because two
// objects would otherwise share one directory, and the first to be destroyed would remove it under
// the other.
class scsi_device {
public:
    explicit scsi_device(const device &d) : dev(d)
    {
        // Must be a writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tarq-test-XXXXXX";
        const char *p = mkdtemp(tmpl);
        if (p == nullptr)
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        dir = p;
        // An ordinary one-byte file takes the place of the device node, so the tests need neither
        // a real disk nor root rights.
        std::ofstream(dir / "sda").put('\0');
        for (const auto &[name, data] : d.answers)
            write_hex(dir / (name + ".hex"), data);
    }
    ~scsi_device() { fs::remove_all(dir); }
    scsi_device(const scsi_device &) = delete;
    scsi_device &operator=(const scsi_device &) = delete;

    std::string path() const { return (dir / "sda").string(); }

    // "{dev}" in the arguments stands for the device path.
    run_result run(std::vector<std::string> args, bool checked = false)
    {
        // The case table is built before any device directory exists, so it can only hold a
        // placeholder. An argument is replaced when it equals "{dev}" as a whole; text that merely
        // contains it is left alone.
        for (std::string &a : args) {
            if (a == "{dev}")
                a = path();
        }
        std::vector<std::string> env = {
            "SG_STANDIN_DEVICE=" + path(),
            "SG_STANDIN_DIR=" + (dev.fixture_dir.empty() ? dir.string() : dev.fixture_dir),
            "SG_STANDIN_LOG=" + (dir / "sg.log").string(),
        };
        if (!dev.fail.empty())
            env.push_back("SG_STANDIN_FAIL=" + dev.fail);
        std::vector<std::string> argv;
        if (checked) {
            // The sanitizer build is started directly and gets its preload here. For the other
            // build, i386_command supplies the full command line and whatever environment that
            // needs.
            env.push_back("LD_PRELOAD=" + checked_standin_lib);
            // The stand-in comes before the sanitizer runtime in the preload order.
            env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
            argv.push_back(checked_bin);
            argv.insert(argv.end(), args.begin(), args.end());
        } else {
            e2e::I386Command cmd = e2e::i386_command(TARQ_BIN, args, standin_lib);
            argv = cmd.argv;
            env.insert(env.end(), cmd.env.begin(), cmd.env.end());
        }
        // Without this, a run that sends no request could be judged by the log of the run before
        // it. A missing file is not an error for fs::remove.
        fs::remove(dir / "sg.log");
        run_result r;
        // A fatal ASSERT cannot be used in a function that returns a value. The test goes on with
        // status -1, so the caller's status check fails as well.
        EXPECT_TRUE(spawn_wait(argv, env, dir, r)) << "cannot start " << argv[0];
        r.log = read_file(dir / "sg.log");
        return r;
    }

private:
    device dev;
    fs::path dir;
};

// Request names in the order the stand-in saw them ("inquiry page00 page83").
std::string requests(const std::string &log)
{
    // One request leaves two lines in the log, "sg_io page80 cdb=12 ..." and "sg_io page80
    // returned=8". Only the cdb line counts, so each request is named once; the "open" line is
    // skipped too.
    std::istringstream in(log);
    std::string line, names;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name, third;
        words >> kind >> name >> third;
        if (kind == "sg_io" && third.rfind("cdb=", 0) == 0)
            names += (names.empty() ? "" : " ") + name;
    }
    return names;
}

struct id_case {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores, as GoogleTest requires.
    const char *name;
    device dev;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err = "";                     // expected standard error, exactly
    // No value means the requests are not checked, while an empty string demands that tarq sent
    // none.
    std::optional<std::string> asked = {};    // requests in order, when checked
};

// What tarq prints for the vendor, revision and model of the usual test device, with the padding
// of the INQUIRY fields gone.
const std::string common_ids = "ID_VENDOR=ACME\nID_REVISION=1.0\nID_MODEL=DISK\n";

device with83_page(const bytes &page83, const bytes &page80 = vpd(0x80, ascii("SN01")))
{
    // Takes page 0x83 complete with its header, so that a case can give it a false length; with83
    // adds a correct header to bare designators.
    return {{{"inquiry", std_inquiry("ACME", "DISK", "1.0")},
             {"page00", pages_80_83},
             {"page80", page80},
             {"page83", page83}}};
}

// A device identification page holding these designators.
device with83(const bytes &designators, const bytes &page80 = vpd(0x80, ascii("SN01")))
{
    return with83_page(vpd(0x83, designators), page80);
}

// The high half of an identifier's first byte tells the NAA kinds apart: 0x60 gives 6 and 0x50
// gives 5. The ASCII variants keep to this, as 'a' is 0x61 and 'Q' is 0x51. The printed serial
// puts the designator type in front, so these four bytes become "3600a0bcd".
const bytes naa6_bin = desig(BINARY, 3, LU, {0x60, 0x0a, 0x0b, 0xcd});
const bytes naa6_ascii = desig(ASCII, 3, LU, ascii("a6ascii"));
const bytes naa5_bin = desig(BINARY, 3, LU, {0x50, 0x01, 0x02, 0x03});
const bytes naa5_ascii = desig(ASCII, 3, LU, ascii("Q5ascii"));
// Neither NAA 5 nor NAA 6, so it is expected under row 5 alone, the row that takes binary NAA
// identifiers of every kind used here.
const bytes naa3_bin = desig(BINARY, 3, LU, {0x30, 0x99});
const bytes eui64 = desig(BINARY, 2, LU, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
const bytes t10 = desig(ASCII, 1, LU, ascii("ACME    DISK-1234"));
// "X1" alone says nothing about who made the disk, so the expected serial puts vendor and model
// before it: "0ACME_DISK_X1".
const bytes vendor_specific = desig(ASCII, 0, LU, ascii("X1"));
// Type 8 is the one designator here that matches no row: the serial comes out empty, or without
// any line under -A.
const bytes name_string = desig(UTF8, 8, LU, ascii("naa.600A0BCD"));

// A page of 255 bytes claimed, of which the 254-byte buffer holds the first 250 data bytes:
// one NAA designator whose identifier runs past the buffer's end.
const bytes long_naa_id = cat({{0x60}, repeat(0xab, 250)});
// The designator's 4 header bytes and 251 identifier bytes add up to the 255 claimed, so the page
// is consistent in itself and only tarq's own limits can shorten it. The buffer still holds 246
// identifier bytes, more than the 126 that fit in the printed text.
const bytes oversized83 =
    vpd_claiming(0x83, 255, cat({{BINARY, 3, 0, 251}, long_naa_id}));
std::string long_naa_expected()
{
    // "3" and whole hexadecimal pairs up to 253 characters: 126 identifier bytes.
    return "3" + hex_of(bytes(long_naa_id.begin(), long_naa_id.begin() + 126));
}

// Numbers in ID_SERIAL_n are rows of tarq's preference list, as the -A cases show: 1 and 2 are NAA
// 6 in binary and ASCII, 3 and 4 NAA 5, 5 and 6 other NAA kinds as well, 7 EUI-64, 10 T10 vendor
// id and 12 vendor specific. One designator may match two rows, and inside a row the page's order
// holds. Without -A the lowest matching row wins.
std::vector<id_case> id_cases()
{
    // The line that the default page 0x80 produces. It closes the output of ordinary cases;
    // fallback cases lack it because there the unit serial becomes part of ID_SERIAL.
    const std::string sn = "ID_SCSI_SERIAL=SN01\n";
    // Limits in the oversized cases: a 254-byte buffer less the 4-byte header leaves 250 unit
    // serial characters. An ID_SERIAL value is cut at 253 characters before cleaning, so a type
    // character, 8 of vendor and 16 of model use up 25 and leave 228, even where the padding later
    // shrinks to one underscore. A designator claiming 40 bytes with 4 left in the page yields
    // just those 4.
    return {
        {"NaaBinaryValue", with83(naa6_bin), {"{dev}"}, 0,
         common_ids + "ID_SERIAL=3600a0bcd\n" + sn, "", "inquiry page00 page80 page83"},
        {"NaaBinaryMatchesTwoRowsWithAll", with83(naa6_bin), {"-A", "{dev}"}, 0,
         "ID_SERIAL_1=3600a0bcd\nID_SERIAL_5=3600a0bcd\n" + common_ids + sn},
        {"RowOrderBeatsPageOrder",
         with83(cat({naa5_ascii, naa6_ascii, naa5_bin, naa3_bin, naa6_bin})), {"{dev}"}, 0,
         common_ids + "ID_SERIAL=3600a0bcd\n" + sn},
        {"RowOrderWithAll", with83(cat({naa5_ascii, naa6_ascii, naa5_bin, naa3_bin, naa6_bin})),
         {"-A", "{dev}"}, 0,
         "ID_SERIAL_1=3600a0bcd\n"
         "ID_SERIAL_2=3a6ascii\n"
         "ID_SERIAL_3=350010203\n"
         "ID_SERIAL_4=3Q5ascii\n"
         "ID_SERIAL_5=350010203\nID_SERIAL_5=33099\nID_SERIAL_5=3600a0bcd\n"
         "ID_SERIAL_6=3Q5ascii\nID_SERIAL_6=3a6ascii\n" +
             common_ids + sn},
        {"AsciiNaa6WinsOverBinaryNaa5", with83(cat({naa6_ascii, naa5_bin})),
         {"{dev}"}, 0, common_ids + "ID_SERIAL=3a6ascii\n" + sn},
        {"TargetPortGroupNeverASerial", with83(cat({tpg(0x1a), naa5_bin, tpg(0x102)})),
         {"{dev}"}, 0,
         "Target: 1a\nTarget: 102\n" + common_ids + "ID_SERIAL=350010203\n" + sn},
        {"TargetPortGroupWithAll", with83(cat({tpg(0x1a), naa5_bin})), {"-A", "{dev}"}, 0,
         "Target: 1a\nID_SERIAL_3=350010203\nID_SERIAL_5=350010203\n" + common_ids + sn},
        {"PortAndDeviceAssociationsDoNotIdentifyTheUnit",
         with83(cat({desig(BINARY, 3, PORT, {0x60, 1}), desig(BINARY, 3, TARGET, {0x60, 2}),
                     desig(ASCII, 5, LU, ascii("abcd")), desig(BINARY, 5, TARGET, {0, 0, 0, 7})})),
         {"{dev}"}, 0, common_ids + "ID_SERIAL=\n" + sn},
        {"NoMatchingDesignator", with83(name_string), {"{dev}"}, 0,
         common_ids + "ID_SERIAL=\n" + sn},
        {"NoMatchingDesignatorWithAll", with83(name_string), {"-A", "{dev}"}, 0,
         common_ids + sn},
        {"EmptyIdentificationPage", with83({}), {"{dev}"}, 0,
         common_ids + "ID_SERIAL=\n" + sn},
        {"Eui64AndT10VendorId", with83(cat({vendor_specific, t10, eui64})), {"-A", "{dev}"}, 0,
         "ID_SERIAL_7=20011223344556677\nID_SERIAL_10=1ACME_DISK-1234\n"
         "ID_SERIAL_12=0ACME_DISK_X1\n" +
             common_ids + sn},
        {"VendorSpecificCarriesVendorAndModel", with83(vendor_specific), {"{dev}"}, 0,
         common_ids + "ID_SERIAL=0ACME_DISK_X1\n" + sn},
        {"AllSpaceUnitSerialStillPrinted", with83(naa5_bin, vpd(0x80, ascii("    "))), {"{dev}"},
         0, common_ids + "ID_SERIAL=350010203\nID_SCSI_SERIAL=\n"},
        {"Page80RequestedEvenWhenNotListed",
         {{{"inquiry", std_inquiry("ACME", "DISK", "1.0")},
           {"page00", vpd(0x00, {0x00, 0x83})},
           {"page80", vpd(0x80, ascii("SN01"))},
           {"page83", vpd(0x83, naa5_bin)}}},
         {"{dev}"}, 0, common_ids + "ID_SERIAL=350010203\n" + sn, "",
         "inquiry page00 page80 page83"},
        {"RejectedUnitSerialGivesNoLine",
         {{{"inquiry", std_inquiry("ACME", "DISK", "1.0")},
           {"page00", pages_80_83},
           {"page83", vpd(0x83, naa5_bin)}}},
         {"{dev}"}, 0, common_ids + "ID_SERIAL=350010203\n"},

        // Fallback when the device identification page is not offered.
        {"NoVpdPages", {{{"inquiry", std_inquiry("ACME", "DISK 1", "1.0")}}}, {"{dev}"}, 0,
         "ID_VENDOR=ACME\nID_REVISION=1.0\nID_MODEL=DISK_1\nID_SERIAL=SACME_DISK_1\n", "",
         "inquiry page00"},
        {"NoVpdPagesWithAll", {{{"inquiry", std_inquiry("ACME", "DISK 1", "1.0")}}},
         {"-A", "{dev}"}, 0, "ID_VENDOR=ACME\nID_REVISION=1.0\nID_MODEL=DISK_1\n"},
        {"FallbackAppendsUnitSerial",
         {{{"inquiry", std_inquiry("ACME", "DISK", "1.0")},
           {"page00", vpd(0x00, {0x00, 0x80})},
           {"page80", vpd(0x80, ascii("XY12"))}}},
         {"{dev}"}, 0, common_ids + "ID_SERIAL=SACME_DISK_XY12\n", "",
         "inquiry page00 page80"},

        // Cleaning of the printed values.
        {"CleaningExamples",
         {{{"inquiry", std_inquiry("a/b*c", "  ACME   DISK  ", "1\xe9")},
           {"page00", pages_80_83},
           {"page80", vpd(0x80, ascii(" ab\\x41 \\y\t"))},
           {"page83", vpd(0x83, desig(ASCII, 3, LU, ascii("a b\t\tc")))}}},
         {"{dev}"}, 0,
         "ID_VENDOR=a_b_c\nID_REVISION=1_\nID_MODEL=ACME_DISK\nID_SERIAL=3a_b_c\n"
         "ID_SCSI_SERIAL=ab\\x41__y\n"},

        // Command line.
        {"OptionsAfterDeviceIgnored", with83(naa6_bin), {"-x", "{dev}", "-A"}, 0,
         common_ids + "ID_SERIAL=3600a0bcd\n" + sn},
        {"NoArguments", with83(naa6_bin), {}, 1, "", "", ""},
        {"OnlyOptions", with83(naa6_bin), {"-A", "-x"}, 1, "", "", ""},
        {"ExtraArgumentsAfterDevice", with83(naa6_bin), {"{dev}", "/nonexistent"}, 0,
         common_ids + "ID_SERIAL=3600a0bcd\n" + sn},
        {"DeviceCannotBeOpened", with83(naa6_bin), {"/nonexistent/sdz"}, 1, "",
         "open failed: No such file or directory\n", ""},

        // Failures reported by the device or the ioctl.
        {"RemovableMedium", {{{"inquiry", std_inquiry("ACME", "DISK", "1.0", 0x80)}}},
         {"{dev}"}, 1, "invalid page: 80\n", "", "inquiry"},
        {"WrongIdentificationPageCode",
         {{{"inquiry", std_inquiry("ACME", "DISK", "1.0")},
           {"page00", pages_80_83},
           {"page83", vpd(0x80, naa6_bin)}}},
         {"{dev}"}, 1, "invalid page: 80\n", "", "inquiry page00 page80 page83"},
        {"RejectedIdentificationPage",
         {{{"inquiry", std_inquiry("ACME", "DISK", "1.0")}, {"page00", pages_80_83}}},
         {"{dev}"}, 1, "invalid page: 0\n", "", "inquiry page00 page80 page83"},
        {"IoctlFailsOnInquiry", {{{"inquiry", std_inquiry("ACME", "DISK", "1.0")}}, "inquiry"},
         {"{dev}"}, 1, "", "ioctl failed.: Input/output error\n", "inquiry"},
        {"IoctlFailsOnPage83", {with83(tpg(1)).answers, "page83"}, {"{dev}"}, 1, "",
         "ioctl failed.: Input/output error\n", "inquiry page00 page80 page83"},
        {"IoctlFailsOnFallbackPage80",
         {{{"inquiry", std_inquiry("ACME", "DISK", "1.0")}, {"page00", vpd(0x00, {0x80})}},
          "page80"},
         {"{dev}"}, 1, "", "ioctl failed.: Input/output error\n", "inquiry page00 page80"},

        // Device answers whose lengths do not fit the buffers.
        {"OversizedIdentificationPage", with83_page(oversized83),
         {"{dev}"}, 0, common_ids + "ID_SERIAL=" + long_naa_expected() + "\n" + sn},
        {"OversizedUnitSerial",
         {{{"inquiry", std_inquiry("ACME", "DISK", "1.0")},
           {"page00", pages_80_83},
           {"page80", vpd_claiming(0x80, 255, ascii(std::string(255, 'Z')))},
           {"page83", vpd(0x83, naa5_bin)}}},
         {"{dev}"}, 0,
         common_ids + "ID_SERIAL=350010203\nID_SCSI_SERIAL=" + std::string(250, 'Z') + "\n"},
        {"OversizedFallbackSerial",
         {{{"inquiry", std_inquiry("VENDOR01", "MODEL-0123456789", "1.0")},
           {"page00", vpd(0x00, {0x80})},
           {"page80", vpd_claiming(0x80, 255, ascii(std::string(255, 'Z')))}}},
         {"{dev}"}, 0,
         "ID_VENDOR=VENDOR01\nID_REVISION=1.0\nID_MODEL=MODEL-0123456789\n"
         "ID_SERIAL=SVENDOR01MODEL-0123456789" +
             std::string(253 - 25, 'Z') + "\n"},
        {"OversizedVendorSpecificValue",
         with83(desig(ASCII, 0, LU, ascii(std::string(240, 'v')))), {"{dev}"}, 0,
         common_ids + "ID_SERIAL=0ACME_DISK_" + std::string(253 - 25, 'v') + "\n" + sn},
        {"OversizedSupportedPagesHidesNothingPastBuffer",
         {{{"inquiry", std_inquiry("ACME", "DISK", "1.0")},
           {"page00", vpd_claiming(0x00, 255, cat({repeat(0x00, 250), {0x83, 0x83, 0x83}}))}}},
         {"{dev}"}, 0, common_ids + "ID_SERIAL=SACME_DISK\n", "", "inquiry page00"},
        {"DesignatorPastPageEndCutShort",
         with83(cat({naa6_ascii, {BINARY, 3, LU, 40, 0x60, 0x11, 0x22, 0x33}})), {"-A", "{dev}"},
         0,
         "ID_SERIAL_1=360112233\nID_SERIAL_2=3a6ascii\nID_SERIAL_5=360112233\n"
         "ID_SERIAL_6=3a6ascii\n" +
             common_ids + sn},
        {"DesignatorHeaderPastPageEnd", with83(cat({naa5_bin, {BINARY, 3}})), {"-A", "{dev}"}, 0,
         "ID_SERIAL_3=350010203\nID_SERIAL_5=350010203\n" + common_ids + sn},
        {"ShortTargetPortGroupPrintsNothing",
         with83(cat({desig(BINARY, 5, PORT, {0, 0}), naa5_bin})), {"{dev}"}, 0,
         common_ids + "ID_SERIAL=350010203\n" + sn},
        {"PageClaimsMoreThanTheDeviceSent", with83_page(vpd_claiming(0x83, 200, naa5_bin)),
         {"-A", "{dev}"}, 0,
         "ID_SERIAL_3=350010203\nID_SERIAL_5=350010203\n" + common_ids + sn},
        {"OversizedIdentificationPageOfZeroLengthDesignators",
         with83_page(vpd_claiming(0x83, 255, repeat(0, 255))), {"-A", "{dev}"}, 0,
         common_ids + sn},
        {"ZeroLengthNaaDesignator", with83(cat({desig(BINARY, 3, LU, {}), naa5_bin})),
         {"-A", "{dev}"}, 0,
         "ID_SERIAL_3=350010203\nID_SERIAL_5=3\nID_SERIAL_5=350010203\n" + common_ids + sn},
    };
}

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const id_case &c, std::ostream *os)
{
    *os << c.name;
}

// Needs no set-up of its own, because the test body creates the device from its parameter.
class TarqIdentifies : public ::testing::TestWithParam<id_case> {};

TEST_P(TarqIdentifies, PrintsAndExits)
{
    const id_case &c = GetParam();
    scsi_device dev(c.dev);
    // Both builds must give identical results on the same device. A sanitizer report goes to
    // standard error, so it breaks the exact comparison of r.err even if the printed
    // identification is right.
    for (bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "sanitizer build" : "tarq");
        run_result r = dev.run(c.args, checked);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.asked) {
            EXPECT_EQ(requests(r.log), *c.asked) << r.log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, TarqIdentifies, ::testing::ValuesIn(id_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- a recorded device and the requests themselves ----------------------------------

TEST(TarqSasDisk, IdentifiesFromFixtureFiles)
{
    scsi_device dev({{}, "", std::string(TEST_FIXTURES_DIR) + "/tarq/sas_disk"});
    const std::string ids =
        "ID_VENDOR=SEAGATE\nID_REVISION=B001\nID_MODEL=ST600MM0006\n";

    run_result r = dev.run({dev.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Target: 1a\n" + ids +
                         "ID_SERIAL=35000c50012345678\nID_SCSI_SERIAL=S0M1ABCD0000K123\n");

    // The disk's binary NAA 5 identifier matches rows 3 and 5, so it appears twice under -A. The
    // target port group line comes first in both modes.
    r = dev.run({"-A", dev.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Target: 1a\nID_SERIAL_3=35000c50012345678\n"
                     "ID_SERIAL_5=35000c50012345678\n" +
                         ids + "ID_SCSI_SERIAL=S0M1ABCD0000K123\n");
}

TEST(TarqRequests, InquiriesAsTheKernelExpectsThem)
{
    scsi_device dev(with83(naa6_bin));
    run_result r = dev.run({dev.path()});
    // Stops here on failure, since comparing the log of a failed run would only add noise.
    ASSERT_EQ(r.status, 0) << r.err;

    // The part shared by the four requests. In the command bytes, 12 is INQUIRY, the next byte is
    // 01 when a VPD page is wanted, the third is the page code and fe is the 254-byte allocation
    // length; dir=-3 means data coming from the device. The returned sizes follow from the
    // answers: 36 for the standard data, then 4 header bytes plus 3, 4 and 8 bytes of page data.
    const std::string fixed = " cmd_len=6 dir=-3 dxfer_len=254 mx_sb_len=32 timeout=5000 "
                              "flags=0 iovec_count=0 pack_id=0 usr_ptr=null sbp=set cleared=1\n";
    // Opened read-only with no other flag; each INQUIRY asks for 254 bytes into a buffer
    // cleared beforehand.
    EXPECT_EQ(r.log, "open path=" + dev.path() + " flags=0\n"
                     "sg_io inquiry cdb=12 00 00 00 fe 00" + fixed +
                     "sg_io inquiry returned=36\n"
                     "sg_io page00 cdb=12 01 00 00 fe 00" + fixed +
                     "sg_io page00 returned=7\n"
                     "sg_io page80 cdb=12 01 80 00 fe 00" + fixed +
                     "sg_io page80 returned=8\n"
                     "sg_io page83 cdb=12 01 83 00 fe 00" + fixed +
                     "sg_io page83 returned=12\n");
}

// ---- the built program --------------------------------------------------------------

std::string command_output(const std::string &cmd)
{
    std::string out;
    // The command passes through the shell and only its standard output is captured. If it cannot
    // run, the result is empty, which the checks in the test below treat as a failure.
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    // Appending by count keeps the text intact without relying on a terminating null, which fread
    // does not write.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(TarqBinary, Is32BitAndNeedsOnlyTheSystemLibrary)
{
    std::string header = command_output(std::string("readelf -h ") + TARQ_BIN);
    EXPECT_NE(header.find("ELF32"), std::string::npos) << header;
    EXPECT_NE(header.find("Intel 80386"), std::string::npos) << header;

    std::istringstream dynamic(command_output(std::string("readelf -d ") + TARQ_BIN));
    std::vector<std::string> needed;
    std::string line;
    while (std::getline(dynamic, line)) {
        auto open = line.find("(NEEDED)");
        // readelf prints the library name in brackets, as in "Shared library: [libc.so.6]"; the
        // substring between them leaves out both brackets.
        auto lb = line.find('['), rb = line.find(']');
        if (open != std::string::npos && lb != std::string::npos && rb != std::string::npos)
            needed.push_back(line.substr(lb + 1, rb - lb - 1));
    }
    // The loop below would pass on an empty list, so a readelf that printed nothing or a program
    // without dynamic dependencies has to be caught here.
    ASSERT_FALSE(needed.empty());
    for (const std::string &lib : needed)
        EXPECT_TRUE(lib == "libc.so.6" || lib.rfind("ld-linux", 0) == 0) << lib;
}

} // namespace
