#include "tests/vm/guest/usb_gadget.h"

#include "tests/vm/guest/player_io.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// The PL2303TA and the PL2303G have the same endpoints.
const std::vector<endpoint> pl2303_endpoints = {
    {.use = role::interrupt, .address = 0x81, .size = 10},
    {.use = role::bulk_out, .address = 0x02, .size = 64},
    {.use = role::bulk_in, .address = 0x83, .size = 64}};

const identity identities[] = {
    {.kind = usb_chip::ch340,
     .vendor = 0x1a86,
     .product = 0x7523,
     .device_release = 0x0254,
     .endpoints = {{.use = role::bulk_in, .address = 0x82, .size = 32},
                   {.use = role::bulk_out, .address = 0x02, .size = 32},
                   {.use = role::interrupt, .address = 0x81, .size = 8}}},
    {.kind = usb_chip::cp2102,
     .vendor = 0x10c4,
     .product = 0xea60,
     .device_release = 0x0100,
     .endpoints = {{.use = role::bulk_in, .address = 0x81, .size = 64},
                   {.use = role::bulk_out, .address = 0x01, .size = 64}}},
    // ftdi_sio tells an FT232R by its bcdDevice.
    {.kind = usb_chip::ft232r,
     .vendor = 0x0403,
     .product = 0x6001,
     .device_release = 0x0600,
     .endpoints = {{.use = role::bulk_in, .address = 0x81, .size = FTDI_PACKET_SIZE},
                   {.use = role::bulk_out, .address = 0x02, .size = FTDI_PACKET_SIZE}}},
    // Told apart by their bcdDevice (and bcdUSB 2.00, which every gadget has).
    {.kind = usb_chip::pl2303ta,
     .vendor = 0x067b,
     .product = 0x2303,
     .device_release = 0x0300,
     .endpoints = pl2303_endpoints},
    {.kind = usb_chip::pl2303g,
     .vendor = 0x067b,
     .product = 0x2303,
     .device_release = 0x0400,
     .endpoints = pl2303_endpoints},
};

std::uint8_t attributes_of(const endpoint &ep)
{
    return ep.use == role::interrupt ? USB_ENDPOINT_XFER_INT : USB_ENDPOINT_XFER_BULK;
}

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

std::string udc_of(int n)
{
    return "/sys/kernel/config/usb_gadget/g" + std::to_string(n) + "/UDC";
}

} // namespace

const identity *identity_of(usb_chip chip)
{
    for (const identity &id : identities)
        if (id.kind == chip)
            return &id;
    return nullptr;
}

void make_gadget(const identity &id, int n, const std::string &folder)
{
    const std::string g = "/sys/kernel/config/usb_gadget/g" + std::to_string(n);
    const std::string function = g + "/functions/ffs.chip" + std::to_string(n);
    if (mkdir(g.c_str(), 0755) != 0 || mkdir((g + "/configs/c.1").c_str(), 0755) != 0 ||
        mkdir(function.c_str(), 0755) != 0)
        die("cannot make " + g);
    write_text(g + "/idVendor", hex(id.vendor));
    write_text(g + "/idProduct", hex(id.product));
    write_text(g + "/bcdDevice", hex(id.device_release));
    // pl2303 tells its chip types apart by bcdUSB 2.00 and bcdDevice.
    write_text(g + "/bcdUSB", "0x0200");
    if (symlink(function.c_str(), (g + "/configs/c.1/ffs.chip" + std::to_string(n)).c_str()) != 0)
        die("cannot link the function");
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        die("cannot make " + folder);
    if (mount(("chip" + std::to_string(n)).c_str(), folder.c_str(), "functionfs", 0, nullptr) != 0)
        die("cannot mount functionfs");
}

int open_endpoint(const std::string &folder, int index, int flags)
{
    std::string path = folder + "/ep" + std::to_string(index + 1);
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        die("cannot open " + path);
    return fd;
}

// Full-speed descriptors only: the chips are full-speed devices, and
// dummy_hcd is loaded full-speed to match.
std::vector<std::uint8_t> descriptors(const identity &id)
{
    std::vector<std::uint8_t> body = {9,
                                      USB_DT_INTERFACE,
                                      0,
                                      0,
                                      static_cast<std::uint8_t>(id.endpoints.size()),
                                      USB_CLASS_VENDOR_SPEC,
                                      0,
                                      0,
                                      0};
    for (const endpoint &ep : id.endpoints) {
        body.insert(body.end(), {7, USB_DT_ENDPOINT, ep.address, attributes_of(ep)});
        put_le16(body, ep.size);
        // Interrupt endpoints are polled every frame.
        body.push_back(ep.use == role::interrupt ? 1 : 0);
    }
    std::vector<std::uint8_t> all;
    put_le32(all, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put_le32(all, 16 + body.size());
    // Vendor requests to the device (ch341's, pl2303's) reach the function
    // only with ALL_CTRL_RECIP.
    put_le32(all, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    put_le32(all, 1 + id.endpoints.size());
    all.insert(all.end(), body.begin(), body.end());
    return all;
}

std::vector<std::uint8_t> no_strings()
{
    std::vector<std::uint8_t> all;
    put_le32(all, FUNCTIONFS_STRINGS_MAGIC);
    put_le32(all, 16);
    put_le32(all, 0);
    put_le32(all, 0);
    return all;
}

// The endpoint file's index for a role; -1 when the chip has no such endpoint.
int index_of(const identity &id, role use)
{
    for (std::size_t i = 0; i < id.endpoints.size(); ++i)
        if (id.endpoints[i].use == use)
            return static_cast<int>(i);
    return -1;
}

void plug_in(int n)
{
    write_text(udc_of(n), "dummy_udc." + std::to_string(n));
}

// The gadget leaves its controller, which the host sees as the cable
// pulled; it comes back a moment later, once the host has dealt with the
// loss, as the same chip plugged in again.
void pull_cable(int n, std::atomic<bool> &unplugged)
{
    write_text(udc_of(n), "\n");
    unplugged = true;
    std::string uptime;
    {
        std::FILE *file = std::fopen("/proc/uptime", "r");
        char text[64] = {};
        if (file && std::fgets(text, sizeof text, file))
            uptime = text;
        if (file)
            (void)std::fclose(file);
    }
    write_whole("/tmp/unplugged-" + std::to_string(n), uptime.substr(0, uptime.find(' ')));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    plug_in(n);
}
