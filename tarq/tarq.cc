// tarq: prints a SCSI device's vendor, model, revision and serial numbers, read with
// INQUIRY commands through the SG_IO ioctl, as "ID_VENDOR=..." style lines.
//
// Every length used below (page lengths, designator lengths) comes from the device, so
// each one is clamped to the buffer it indexes; a page or value that does not fit is cut
// short.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr unsigned char INQUIRY_OPCODE = 0x12;
constexpr std::size_t INQUIRY_CDB_LEN = 6;
constexpr std::size_t SENSE_LEN = 32;
constexpr std::size_t RESPONSE_LEN = 254;
constexpr std::size_t SERIAL_LEN = 254;
constexpr unsigned int SG_TIMEOUT_MS = 5000;

constexpr unsigned char VPD_SUPPORTED_PAGES = 0x00;
constexpr unsigned char VPD_UNIT_SERIAL = 0x80;
constexpr unsigned char VPD_DEVICE_ID = 0x83;

// VPD page header: byte 1 page code, byte 3 page length, page data from byte 4.
constexpr std::size_t VPD_HEADER_LEN = 4;
// Designator header: byte 0 code set, byte 1 association and type, byte 3 length.
constexpr std::size_t DESIGNATOR_HEADER_LEN = 4;

constexpr unsigned char DESIGNATOR_VENDOR_SPECIFIC = 0;
constexpr unsigned char DESIGNATOR_NAA = 3;
constexpr unsigned char DESIGNATOR_TARGET_PORT_GROUP = 5;

constexpr unsigned char ASSOC_LOGICAL_UNIT = 0;
constexpr unsigned char ASSOC_TARGET_PORT = 1;

constexpr unsigned char CODE_SET_BINARY = 1;
constexpr unsigned char CODE_SET_ASCII = 2;

constexpr unsigned char NAA_ANY = 255;

constexpr std::size_t VENDOR_LEN = 8;
constexpr std::size_t MODEL_LEN = 16;
constexpr std::size_t REVISION_LEN = 4;
constexpr std::size_t VENDOR_OFFSET = 8;
constexpr std::size_t MODEL_OFFSET = 16;
constexpr std::size_t REVISION_OFFSET = 32;

constexpr char hex_str[] = "0123456789abcdef";

struct id_search {
    unsigned char id_type;
    unsigned char naa_type;
    unsigned char code_set;
};

// Tried in this order; a row's index is the number of its ID_SERIAL_<row> line.
constexpr std::array<id_search, 13> id_search_list = {{
    {DESIGNATOR_TARGET_PORT_GROUP, NAA_ANY, CODE_SET_BINARY},
    {DESIGNATOR_NAA, 6, CODE_SET_BINARY},
    {DESIGNATOR_NAA, 6, CODE_SET_ASCII},
    {DESIGNATOR_NAA, 5, CODE_SET_BINARY},
    {DESIGNATOR_NAA, 5, CODE_SET_ASCII},
    {DESIGNATOR_NAA, NAA_ANY, CODE_SET_BINARY},
    {DESIGNATOR_NAA, NAA_ANY, CODE_SET_ASCII},
    {2, NAA_ANY, CODE_SET_BINARY},
    {2, NAA_ANY, CODE_SET_ASCII},
    {1, NAA_ANY, CODE_SET_BINARY},
    {1, NAA_ANY, CODE_SET_ASCII},
    {DESIGNATOR_VENDOR_SPECIFIC, NAA_ANY, CODE_SET_BINARY},
    {DESIGNATOR_VENDOR_SPECIFIC, NAA_ANY, CODE_SET_ASCII},
}};

// One designator of a device identification page, already clamped to the page: `id_len`
// is the number of identifier bytes actually present, which may be fewer than the
// designator's own length byte claims.
struct designator {
    const unsigned char *hdr;
    std::size_t id_len;
};

// A bounded string builder over a fixed buffer that always stays NUL terminated.
struct value_buf {
    char *buf;
    std::size_t size;
    std::size_t len;
};

void value_init(value_buf &v, char *buf, std::size_t size)
{
    v.buf = buf;
    v.size = size;
    v.len = 0;
    std::memset(buf, 0, size);
}

void value_putc(value_buf &v, char c)
{
    if (v.len + 1 < v.size) {
        v.buf[v.len++] = c;
        v.buf[v.len] = '\0';
    }
}

void value_append(value_buf &v, const char *src, std::size_t n)
{
    std::size_t room = v.size - 1 - v.len;
    if (n > room)
        n = room;
    std::memcpy(v.buf + v.len, src, n);
    v.len += n;
    v.buf[v.len] = '\0';
}

// Vendor and model as read, up to their first NUL; the fixed-width fields are not cleaned
// yet where they go into a serial value.
void value_append_str(value_buf &v, const char *s, std::size_t max)
{
    value_append(v, s, strnlen(s, max));
}

// Each byte becomes two hexadecimal digits; a byte whose two digits no longer fit is
// dropped rather than split.
void value_append_hex(value_buf &v, const unsigned char *src, std::size_t n)
{
    for (std::size_t i = 0; i < n && v.len + 2 < v.size; i++) {
        v.buf[v.len++] = hex_str[src[i] >> 4];
        v.buf[v.len++] = hex_str[src[i] & 0x0f];
    }
    v.buf[v.len] = '\0';
}

// End (exclusive) of a VPD page's data inside the response buffer: the page length byte
// may claim up to 255 bytes, more than the buffer holds.
std::size_t vpd_page_end(const unsigned char *page, std::size_t buflen)
{
    std::size_t end = VPD_HEADER_LEN + page[3];
    return end < buflen ? end : buflen;
}

bool vpd_page_lists(const unsigned char *page, std::size_t buflen, unsigned char code)
{
    std::size_t end = vpd_page_end(page, buflen);
    for (std::size_t i = VPD_HEADER_LEN; i < end; i++) {
        if (page[i] == code)
            return true;
    }
    return false;
}

// Copies a page's data into a value, at most as much as both the page and the value hold.
void vpd_page_copy(value_buf &v, const unsigned char *page, std::size_t buflen)
{
    std::size_t end = vpd_page_end(page, buflen);
    value_append(v, reinterpret_cast<const char *>(page + VPD_HEADER_LEN),
                 end - VPD_HEADER_LEN);
}

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

void make_scsi_request(int fd, int evpd, unsigned char page, unsigned char *buffer,
                       std::size_t length);
int check_scsi_serial(const designator &d, std::size_t row, value_buf &serial,
                      const char *vendor, const char *model);
void replace_whitespace(const char *str, char *to, std::size_t len);
int replace_chars(char *str, const char *white);
bool is_whitelisted(char c, const char *white);

void make_scsi_request(int fd, int evpd, unsigned char page, unsigned char *buffer,
                       std::size_t length)
{
    unsigned char cdb[INQUIRY_CDB_LEN] = {INQUIRY_OPCODE, static_cast<unsigned char>(evpd),
                                          page, 0, static_cast<unsigned char>(length), 0};
    unsigned char sense[SENSE_LEN];
    sg_io_hdr_t io;

    std::memset(buffer, 0, length);
    std::memset(&io, 0, sizeof(io));
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof(cdb);
    io.mx_sb_len = sizeof(sense);
    io.dxfer_len = length;
    io.dxferp = buffer;
    io.cmdp = cdb;
    io.sbp = sense;
    io.timeout = SG_TIMEOUT_MS;

    // The SCSI and transport status are deliberately not looked at: a rejected command
    // leaves the cleared buffer, which reads as an empty page.
    if (ioctl(fd, SG_IO, &io) == -1) {
        perror("ioctl failed.");
        exit(1);
    }
}

int check_scsi_serial(const designator &d, std::size_t row, value_buf &serial,
                      const char *vendor, const char *model)
{
    const id_search &want = id_search_list[row];
    const unsigned char *hdr = d.hdr;
    const unsigned char *id = hdr + DESIGNATOR_HEADER_LEN;
    unsigned char code_set = hdr[0] & 0x0f;
    unsigned char id_type = hdr[1] & 0x0f;
    unsigned char assoc = (hdr[1] >> 4) & 0x03;

    if (assoc == ASSOC_TARGET_PORT) {
        if (want.id_type != DESIGNATOR_TARGET_PORT_GROUP)
            return -1;
    } else if (assoc != ASSOC_LOGICAL_UNIT) {
        return -1;
    }
    if (id_type != want.id_type)
        return -1;
    if (want.naa_type != NAA_ANY && (d.id_len < 1 || (id[0] >> 4) != want.naa_type))
        return -1;
    if (code_set != want.code_set)
        return -1;

    if (want.id_type == DESIGNATOR_TARGET_PORT_GROUP) {
        // The group number sits in identifier bytes 2 and 3; a designator too short to
        // carry them has none to show.
        if (d.id_len >= 4)
            printf("Target: %x\n", (static_cast<unsigned int>(id[2]) << 8) | id[3]);
        return -1;
    }

    // Every value but the vendor-specific one starts with the designator type's digit;
    // the vendor-specific one is only unique together with the vendor and model.
    value_putc(serial, hex_str[want.id_type]);
    if (want.id_type == DESIGNATOR_VENDOR_SPECIFIC) {
        value_append_str(serial, vendor, VENDOR_LEN);
        value_append_str(serial, model, MODEL_LEN);
    }
    if (code_set == CODE_SET_ASCII)
        value_append(serial, reinterpret_cast<const char *>(id), d.id_len);
    else
        value_append_hex(serial, id, d.id_len);
    return 0;
}

void replace_whitespace(const char *str, char *to, std::size_t len)
{
    if (len == 0)
        return;
    std::size_t end = strnlen(str, len);
    // `to` holds `len` bytes including the NUL, and may be `str` itself.
    if (end == len)
        end = len - 1;
    while (end > 0 && is_space(static_cast<unsigned char>(str[end - 1])))
        end--;
    std::size_t i = 0;
    while (i < end && is_space(static_cast<unsigned char>(str[i])))
        i++;

    std::size_t j = 0;
    while (i < end) {
        if (is_space(static_cast<unsigned char>(str[i]))) {
            while (i < end && is_space(static_cast<unsigned char>(str[i])))
                i++;
            to[j++] = '_';
        } else {
            to[j++] = str[i++];
        }
    }
    to[j] = '\0';
}

bool is_whitelisted(char c, const char *white)
{
    static constexpr char allowed[] = "#+-.:=@_";
    unsigned char u = static_cast<unsigned char>(c);

    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'))
        return true;
    if (u != '\0' && std::strchr(allowed, u) != nullptr)
        return true;
    return white != nullptr && u != '\0' && std::strchr(white, u) != nullptr;
}

int replace_chars(char *str, const char *white)
{
    int replaced = 0;

    for (std::size_t i = 0; str[i] != '\0'; i++) {
        // A "\x" escape survives whole, so its two hexadecimal digits are kept.
        if (str[i] == '\\' && str[i + 1] == 'x') {
            i++;
            continue;
        }
        if (is_whitelisted(str[i], white))
            continue;
        if (is_space(static_cast<unsigned char>(str[i])) && white != nullptr &&
            std::strchr(white, ' ') != nullptr)
            str[i] = ' ';
        else
            str[i] = '_';
        replaced++;
    }
    return replaced;
}

namespace {

void clean_value(char *str, std::size_t len)
{
    replace_whitespace(str, str, len);
    replace_chars(str, nullptr);
}

// Walks the designators of a device identification page for one search row. Returns true
// when a designator matched and the search is to stop.
bool search_row(const unsigned char *page, std::size_t end, std::size_t row, int print_all,
                value_buf &serial, const char *vendor, const char *model)
{
    std::size_t off = VPD_HEADER_LEN;

    // A designator whose header does not fit in the page ends the walk; one whose
    // identifier runs past the page end is cut short at it.
    while (off + DESIGNATOR_HEADER_LEN <= end) {
        std::size_t claimed = page[off + 3];
        std::size_t avail = end - off - DESIGNATOR_HEADER_LEN;
        designator d = {page + off, claimed < avail ? claimed : avail};

        value_init(serial, serial.buf, serial.size);
        if (check_scsi_serial(d, row, serial, vendor, model) == 0) {
            if (!print_all)
                return true;
            clean_value(serial.buf, serial.size);
            printf("ID_SERIAL_%d=%s\n", static_cast<int>(row), serial.buf);
        }
        off += DESIGNATOR_HEADER_LEN + claimed;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    int print_all = 0;
    const char *device = nullptr;
    unsigned char buffer[RESPONSE_LEN];
    char vendor[VENDOR_LEN + 1] = {};
    char model[MODEL_LEN + 1] = {};
    char revision[REVISION_LEN + 1] = {};
    char serial_buf[SERIAL_LEN];
    char scsi_serial_buf[SERIAL_LEN];
    value_buf serial;
    value_buf scsi_serial;

    value_init(serial, serial_buf, sizeof(serial_buf));
    value_init(scsi_serial, scsi_serial_buf, sizeof(scsi_serial_buf));

    if (argc < 2)
        return 1;
    // Options count only before the device path; the scan stops at the path.
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-') {
            if (std::strcmp(argv[i], "-A") == 0)
                print_all = 1;
            continue;
        }
        device = argv[i];
        break;
    }
    if (device == nullptr)
        return 1;

    int fd = open(device, O_RDONLY);
    if (fd < 0) {
        perror("open failed");
        return 1;
    }

    make_scsi_request(fd, 0, 0, buffer, sizeof(buffer));
    if (buffer[1] != 0) {
        printf("invalid page: %x\n", buffer[1]);
        return 1;
    }
    std::memcpy(vendor, buffer + VENDOR_OFFSET, VENDOR_LEN);
    std::memcpy(model, buffer + MODEL_OFFSET, MODEL_LEN);
    std::memcpy(revision, buffer + REVISION_OFFSET, REVISION_LEN);

    make_scsi_request(fd, 1, VPD_SUPPORTED_PAGES, buffer, sizeof(buffer));
    bool has_device_id = vpd_page_lists(buffer, sizeof(buffer), VPD_DEVICE_ID);
    bool has_unit_serial =
        !has_device_id && vpd_page_lists(buffer, sizeof(buffer), VPD_UNIT_SERIAL);

    if (has_device_id) {
        make_scsi_request(fd, 1, VPD_UNIT_SERIAL, buffer, sizeof(buffer));
        vpd_page_copy(scsi_serial, buffer, sizeof(buffer));

        make_scsi_request(fd, 1, VPD_DEVICE_ID, buffer, sizeof(buffer));
        if (buffer[1] != VPD_DEVICE_ID) {
            printf("invalid page: %x\n", buffer[1]);
            return 1;
        }
        std::size_t end = vpd_page_end(buffer, sizeof(buffer));
        for (std::size_t row = 0; row < id_search_list.size(); row++) {
            if (search_row(buffer, end, row, print_all, serial, vendor, model))
                break;
        }
    } else {
        value_putc(serial, 'S');
        value_append_str(serial, vendor, VENDOR_LEN);
        value_append_str(serial, model, MODEL_LEN);
        if (has_unit_serial) {
            make_scsi_request(fd, 1, VPD_UNIT_SERIAL, buffer, sizeof(buffer));
            vpd_page_copy(serial, buffer, sizeof(buffer));
        }
    }
    close(fd);

    clean_value(vendor, sizeof(vendor));
    clean_value(model, sizeof(model));
    clean_value(revision, sizeof(revision));
    printf("ID_VENDOR=%s\n", vendor);
    printf("ID_REVISION=%s\n", revision);
    printf("ID_MODEL=%s\n", model);
    if (!print_all) {
        clean_value(serial.buf, serial.size);
        printf("ID_SERIAL=%s\n", serial.buf);
    }
    // Tested before cleaning, so a serial number of spaces still gets its (empty) line.
    if (scsi_serial.buf[0] != '\0') {
        clean_value(scsi_serial.buf, scsi_serial.size);
        printf("ID_SCSI_SERIAL=%s\n", scsi_serial.buf);
    }
    return 0;
}
