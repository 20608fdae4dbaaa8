// The libusb-1.0 stand-in, driven through the real libftdi1 (and, where libftdi1 hides it,
// through libusb calls of our own): simulated FT232R controllers of the bus as libftdi1
// sees them.
#include <dlfcn.h>
#include <ftdi.h>
#include <libusb-1.0/libusb.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <vector>

#include "../bus/bus_fixture.h"
#include "ftdecode.h"
#include "../bus/private_mounts.h"
#include "../bus/spawn.h"
#include "../bus/stderr_capture.h"

namespace {

constexpr int kVendor = 0x0403;
constexpr int kProduct = 0x6001;

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A libftdi1 context, freed at the end of the scope.
struct Ftdi {
    Ftdi() : ctx(ftdi_new()) {}
    ~Ftdi() {
        if (ctx) ftdi_free(ctx);
    }
    Ftdi(const Ftdi&) = delete;
    Ftdi& operator=(const Ftdi&) = delete;
    int Open(const std::string& serial) {
        return ftdi_usb_open_desc(ctx, kVendor, kProduct, nullptr, serial.c_str());
    }
    std::string Error() const { return ftdi_get_error_string(ctx); }
    ftdi_context* ctx;
};

// Each test gets its own bus; the stand-in reads it from FTSIM_BUS.
class UsbSim : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        setenv("FTSIM_BUS", bus_.c_str(), 1);
    }

    // The USB address the bus gave the controller at its last plug.
    static int Address(const std::string& id) {
        ftsim::ControllerInfo info;
        EXPECT_TRUE(ftsim::Find(id, &info)) << id;
        return info.usbAddress;
    }
};

ftsim::UsbCounts Counts(const std::string& id) {
    ftsim::UsbCounts c;
    EXPECT_TRUE(ftsim::GetUsbCounts(id, &c));
    return c;
}

std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- The stand-in is what libftdi1 talks to -------------------------------------------------

TEST(StandIn, IsTheLibusbOfThisProcess) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&libusb_init), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname).rfind(USBSIM_DIR "/", 0), 0u) << info.dli_fname;
}

// The stand-in reads the bus's default folder as the sim backend does: one another user
// made (in a /tmp of this test's own) lists no device, and that is said once.
TEST(StandIn, ListsNoDeviceFromAnotherUsersDefaultFolder) {
    const std::string why = private_mounts::MountTmpfs("/tmp", "mode=1777,size=4m");
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string bus = "/tmp/ftsim-bus-" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(bus.c_str(), 0777), 0);
    ASSERT_EQ(chmod(bus.c_str(), 0777), 0);
    ftsim::SetBusPath(bus);
    ftsim::PlugSpec spec;
    spec.description = "QARN-TEVO";
    spec.serial = "SN0001";
    spec.chip = ftsim::Chip::Ft232r;
    ASSERT_TRUE(ftsim::Plug(spec));
    ftsim::SetBusPath("");
    for (const auto& e : std::filesystem::recursive_directory_iterator(bus))
        ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(bus.c_str(), 65534, 65534), 0);
    const std::string named = getenv("FTSIM_BUS") ? getenv("FTSIM_BUS") : "";
    unsetenv("FTSIM_BUS");
    unsetenv("XDG_RUNTIME_DIR");
    {
        StderrCapture err;
        for (int i = 0; i < 2; ++i) {
            Ftdi f;
            EXPECT_EQ(f.Open("SN0001"), -3) << f.Error();
        }
        EXPECT_EQ(err.Lines("ftsim: the bus folder " + bus + " is refused: it is owned by uid 65534").size(), 1u);
    }
    if (!named.empty()) setenv("FTSIM_BUS", named.c_str(), 1);
    private_mounts::Unmount("/tmp");
}

// --- Listing and strings --------------------------------------------------------------------

using Listing = UsbSim;

TEST_F(Listing, FindAllListsChipTypedControllersInBusOrderWithTheirStrings) {
    PlugChip("QARN-TEVO", "B2", "", 20);
    PlugChip("QARN-dq5", "A1", "", 10);
    Plug("QARN-TEVO", "SIMONLY", "", 5);  // no chip: not on USB
    PlugChip("Mot\xF6r", "C3", "", 30);
    PlugChip("QARN-TEVO", "GONE", "", 40);
    ASSERT_TRUE(ftsim::Unplug("GONE"));

    Ftdi f;
    ftdi_device_list* list = nullptr;
    ASSERT_EQ(ftdi_usb_find_all(f.ctx, &list, kVendor, kProduct), 3) << f.Error();
    struct Want {
        const char* description;
        const char* serial;
    } want[] = {{"QARN-dq5", "A1"}, {"QARN-TEVO", "B2"}, {"Mot?r", "C3"}};
    int i = 0;
    for (ftdi_device_list* d = list; d; d = d->next, ++i) {
        char m[64], desc[64], serial[64];
        ASSERT_EQ(ftdi_usb_get_strings(f.ctx, d->dev, m, 64, desc, 64, serial, 64), 0)
            << f.Error();
        EXPECT_STREQ(m, "FTDI");
        EXPECT_STREQ(desc, want[i].description);
        EXPECT_STREQ(serial, want[i].serial);
        EXPECT_EQ(libusb_get_bus_number(d->dev), 1);
        EXPECT_EQ(libusb_get_device_address(d->dev), Address(want[i].serial));
    }
    ftdi_list_free(&list);
    EXPECT_EQ(ftdi_usb_find_all(f.ctx, &list, kVendor, 0x6015), 0);  // no FT-X here
    ftdi_list_free(&list);
}

// As on a real bus: a new address at every plug, the next after the last given (the root
// hub has 1), and the others keep theirs.
TEST_F(Listing, AddressesAreGivenAtEachPlugAndNeverRenumbered) {
    PlugChip("QARN-TEVO", "A", "", 30);
    PlugChip("QARN-TEVO", "B", "", 20);
    Plug("QARN-TEVO", "SIMONLY");  // not on USB: takes no address
    PlugChip("QARN-TEVO", "C", "", 10);
    EXPECT_EQ(Address("A"), 2);
    EXPECT_EQ(Address("B"), 3);
    EXPECT_EQ(Address("C"), 4);
    ASSERT_TRUE(ftsim::Unplug("A"));
    ASSERT_TRUE(ftsim::Replug("C"));
    EXPECT_EQ(Address("B"), 3);
    EXPECT_EQ(Address("C"), 5);
    ASSERT_TRUE(ftsim::Replug("A"));
    EXPECT_EQ(Address("A"), 6);

    // Round the address space and on, past the addresses in use.
    int want = Address("A");
    for (int i = 0; i < 130; ++i) {
        do {
            want = want == 127 ? 2 : want + 1;
        } while (want == 3 || want == 5);
        ASSERT_TRUE(ftsim::Replug("A"));
        ASSERT_EQ(Address("A"), want) << i;
    }

    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 3);
    std::map<int, int> addresses;
    for (int i = 0; i < 3; ++i) ++addresses[libusb_get_device_address(list[i])];
    EXPECT_EQ(addresses, (std::map<int, int>{{Address("A"), 1}, {Address("B"), 1}, {Address("C"), 1}}));
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

// The bus's copy of the kernel's USB device folder says of each device what libusb says.
TEST_F(Listing, TheKernelsFolderAgreesWithWhatIsListed) {
    PlugChip("QARN-TEVO", "A1B2", "", 20);
    PlugChip("Mot\xF6r", "M1", "", 10);
    ftsim::PlugSpec spec;
    spec.description = "QARN-X";
    spec.id = "noserial";
    spec.chip = ftsim::Chip::Ft230x;
    ASSERT_TRUE(ftsim::Plug(spec));
    Plug("QARN-TEVO", "SIMONLY");
    PlugChip("QARN-TEVO", "GONE");
    ASSERT_TRUE(ftsim::Unplug("GONE"));
    ASSERT_TRUE(ftsim::Replug("A1B2"));  // a new address in the same port
    const std::filesystem::path folder = ftsim::UsbSysfsPath();

    std::map<std::string, std::filesystem::path> entries;  // by devnum
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename() != "usb1") entries[FileText(e.path() / "devnum")] = e.path();
    EXPECT_EQ(FileText(folder / "usb1" / "devnum"), "1\n");
    EXPECT_EQ(FileText(folder / "usb1" / "idVendor"), "1d6b\n");

    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(entries.size(), 3u);
    std::map<std::string, std::string> ports;  // serial to the entry's name
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device* dev = list[i];
        const auto it = entries.find(std::to_string(libusb_get_device_address(dev)) + "\n");
        ASSERT_NE(it, entries.end()) << libusb_get_device_address(dev);
        const std::filesystem::path& e = it->second;
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
        EXPECT_EQ(FileText(e / "busnum"), std::to_string(libusb_get_bus_number(dev)) + "\n");
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x\n", d.idVendor);
        EXPECT_EQ(FileText(e / "idVendor"), hex);
        std::snprintf(hex, sizeof hex, "%04x\n", d.idProduct);
        EXPECT_EQ(FileText(e / "idProduct"), hex);
        std::snprintf(hex, sizeof hex, "%04x\n", d.bcdDevice);
        EXPECT_EQ(FileText(e / "bcdDevice"), hex);
        EXPECT_EQ(FileText(e / "descriptors"), std::string(reinterpret_cast<const char*>(&d), sizeof d));
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(libusb_open(dev, &h), 0);
        unsigned char text[64];
        ASSERT_GT(libusb_get_string_descriptor_ascii(h, d.iProduct, text, sizeof text), 0);
        const std::string product = FileText(e / "product");
        // The kernel's copy is UTF-8, the ASCII reading has '?' for what is beyond.
        EXPECT_EQ(product == "Mot\xC3\xB6r\n" ? "Mot?r" : product.substr(0, product.size() - 1),
                  reinterpret_cast<char*>(text));
        std::string serial;
        if (d.iSerialNumber) {
            ASSERT_GT(libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text), 0);
            serial = reinterpret_cast<char*>(text);
            EXPECT_EQ(FileText(e / "serial"), serial + "\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(e / "serial"));
        }
        ports[serial] = e.filename().string();
        uint8_t path[7];
        ASSERT_EQ(libusb_get_port_numbers(dev, path, 7), 1);  // the port the entry names
        EXPECT_EQ(ports[serial], "1-" + std::to_string(path[0]));
        libusb_close(h);
    }
    // Ports in plug order, kept through the replug; the unplugged one keeps its port.
    EXPECT_EQ(ports, (std::map<std::string, std::string>{{"A1B2", "1-1"}, {"M1", "1-2"}, {"", "1-3"}}));
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);

    ASSERT_TRUE(ftsim::Replug("GONE"));
    EXPECT_EQ(FileText(folder / "1-4" / "serial"), "GONE\n");
    ASSERT_TRUE(ftsim::Remove("GONE"));
    EXPECT_FALSE(std::filesystem::exists(folder / "1-4"));
}

TEST_F(Listing, Ft230xIsAnotherProductWithoutAnEeprom) {
    PlugChip("QARN-TEVO", "R1");
    ftsim::PlugSpec spec;
    spec.description = "QARN-X";
    spec.serial = "X1";
    spec.chip = ftsim::Chip::Ft230x;
    ASSERT_TRUE(ftsim::Plug(spec));
    Ftdi f;
    ftdi_device_list* list = nullptr;
    ASSERT_EQ(ftdi_usb_find_all(f.ctx, &list, kVendor, 0x6015), 1);
    char desc[64];
    ASSERT_EQ(ftdi_usb_get_strings(f.ctx, list->dev, nullptr, 0, desc, 64, nullptr, 0), 0);
    EXPECT_STREQ(desc, "QARN-X");
    ftdi_list_free(&list);
    ASSERT_EQ(ftdi_usb_find_all(f.ctx, &list, kVendor, kProduct), 1);  // the FT232R only
    ftdi_list_free(&list);

    ASSERT_EQ(ftdi_usb_open_desc(f.ctx, kVendor, 0x6015, nullptr, "X1"), 0) << f.Error();
    EXPECT_EQ(f.ctx->type, TYPE_230X);  // told by bcdDevice 0x1000
    EXPECT_LT(ftdi_read_eeprom(f.ctx), 0);
    unsigned char bytes[] = {0x80, 0xF0};
    EXPECT_EQ(ftdi_write_data(f.ctx, bytes, 2), 2);
    EXPECT_EQ(Log("X1").size(), 1u);
}

TEST_F(Listing, EachListingReadsTheBusFolderAnew) {
    PlugChip("QARN-TEVO", "HERE");
    Ftdi f;  // its libusb context starts on this test's bus
    ftdi_device_list* list = nullptr;
    ASSERT_EQ(ftdi_usb_find_all(f.ctx, &list, kVendor, kProduct), 1);
    ftdi_list_free(&list);

    std::string other = (std::filesystem::temp_directory_path() / "usbsim-other-XXXXXX").string();
    ASSERT_NE(mkdtemp(other.data()), nullptr);
    ftsim::SetBusPath(other);
    PlugChip("QARN-TEVO", "THERE");
    setenv("FTSIM_BUS", other.c_str(), 1);
    ASSERT_EQ(ftdi_usb_find_all(f.ctx, &list, kVendor, kProduct), 1);
    char serial[64] = {};
    EXPECT_EQ(ftdi_usb_get_strings(f.ctx, list->dev, nullptr, 0, nullptr, 0, serial, 64), 0);
    EXPECT_STREQ(serial, "THERE");
    ftdi_list_free(&list);

    ftsim::RemoveAll();
    std::filesystem::remove_all(other);
    ftsim::SetBusPath(bus_);
    setenv("FTSIM_BUS", bus_.c_str(), 1);
}

TEST_F(Listing, ShortBuffersGetCutStrings) {
    PlugChip("QARN-TEVO", "A1B2C3D4");
    Ftdi f;
    ASSERT_EQ(f.Open("A1B2C3D4"), 0) << f.Error();
    unsigned char buf[6];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(f.ctx->usb_dev, 3, buf, 5), 4);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "A1B2");
    EXPECT_EQ(buf[5], 0xEE);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(f.ctx->usb_dev, 0, buf, 5),
              LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(f.ctx->usb_dev, 4, buf, 5), LIBUSB_ERROR_PIPE);
}

// The standard request gives a string descriptor as the chip sends it: one UTF-16LE code
// unit per byte of the text. Each request counts, and libusb's ASCII reading makes two.
TEST_F(Listing, StringDescriptorsByTheStandardRequest) {
    PlugChip("Mot\xF6r", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    libusb_device_handle* h = f.ctx->usb_dev;
    auto ask = [&](uint8_t index, uint16_t length) {
        unsigned char buf[64] = {};
        const int r = libusb_control_transfer(h, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                              static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index), 0x0409, buf,
                                              length, 100);
        return r < 0 ? std::vector<uint8_t>{static_cast<uint8_t>(-r)} : std::vector<uint8_t>(buf, buf + r);
    };
    const uint32_t before = Counts("S1").stringReads;
    EXPECT_EQ(ask(0, 64), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    EXPECT_EQ(ask(3, 64), (std::vector<uint8_t>{6, 3, 'S', 0, '1', 0}));
    EXPECT_EQ(ask(2, 64), (std::vector<uint8_t>{12, 3, 'M', 0, 'o', 0, 't', 0, 0xF6, 0, 'r', 0}));
    EXPECT_EQ(ask(3, 4), (std::vector<uint8_t>{6, 3, 'S', 0}));  // cut, as a short read is
    EXPECT_EQ(ask(4, 64), std::vector<uint8_t>{static_cast<uint8_t>(-LIBUSB_ERROR_PIPE)});
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Serial, true));
    EXPECT_EQ(ask(3, 64), std::vector<uint8_t>{static_cast<uint8_t>(-LIBUSB_ERROR_IO)});
    EXPECT_EQ(Counts("S1").stringReads, before + 6);
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Serial, false));
    unsigned char text[64];
    ASSERT_EQ(libusb_get_string_descriptor_ascii(h, 3, text, sizeof text), 2);
    EXPECT_EQ(Counts("S1").stringReads, before + 8);
}

TEST_F(Listing, DescriptorsAreThoseOfAnFt232r) {
    PlugChip("QARN-TEVO", "S1");
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_device_descriptor d;
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &d), 0);
    EXPECT_EQ(d.idVendor, 0x0403);
    EXPECT_EQ(d.idProduct, 0x6001);
    EXPECT_EQ(d.bcdDevice, 0x0600);
    EXPECT_EQ(d.iManufacturer, 1);
    EXPECT_EQ(d.iProduct, 2);
    EXPECT_EQ(d.iSerialNumber, 3);
    EXPECT_EQ(d.bNumConfigurations, 1);
    libusb_config_descriptor* c = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(list[0], 0, &c), 0);
    ASSERT_EQ(c->bNumInterfaces, 1);
    ASSERT_EQ(c->interface[0].num_altsetting, 1);
    const libusb_interface_descriptor& alt = c->interface[0].altsetting[0];
    ASSERT_EQ(alt.bNumEndpoints, 2);
    EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x81);
    EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x02);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(alt.endpoint[i].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(alt.endpoint[i].wMaxPacketSize, 64);
    }
    libusb_free_config_descriptor(c);
    EXPECT_EQ(libusb_get_config_descriptor(list[0], 1, &c), LIBUSB_ERROR_NOT_FOUND);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

// --- Open and the exclusive claim -----------------------------------------------------------

using Claim = UsbSim;

TEST_F(Claim, OpenBySerialClaimsAndCloseReleases) {
    PlugChip("QARN-TEVO", "S1");
    PlugChip("QARN-TEVO", "S2");
    Ftdi f;
    ASSERT_EQ(f.Open("S2"), 0) << f.Error();
    EXPECT_EQ(f.ctx->type, TYPE_R);  // told by bcdDevice 0x0600
    EXPECT_TRUE(ftsim::IsHeld("S2"));
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    ASSERT_EQ(ftdi_usb_close(f.ctx), 0);
    EXPECT_FALSE(ftsim::IsHeld("S2"));

    Ftdi missing;
    EXPECT_EQ(missing.Open("S9"), -3);  // "device not found"
}

TEST_F(Claim, ClaimExcludesOtherHandlesAndTheSimBackend) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi first, second;
    ASSERT_EQ(first.Open("S1"), 0) << first.Error();
    EXPECT_EQ(second.Open("S1"), -5) << second.Error();  // "unable to claim device"
    EXPECT_EQ(TryOpen("S1"), FT_DEVICE_NOT_OPENED);
    ASSERT_EQ(ftdi_usb_close(first.ctx), 0);

    FT_HANDLE h = Open("S1");
    ASSERT_NE(h, nullptr);
    Ftdi third;
    EXPECT_EQ(third.Open("S1"), -5);
    ASSERT_EQ(FT_Close(h), FT_OK);
    EXPECT_EQ(third.Open("S1"), 0) << third.Error();
}

TEST_F(Claim, ClaimCodesAtTheLibusbLevel) {
    PlugChip("QARN-TEVO", "S1");
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_device_handle *a = nullptr, *b = nullptr;
    ASSERT_EQ(libusb_open(list[0], &a), 0);
    ASSERT_EQ(libusb_open(list[0], &b), 0);  // opening is not exclusive, claiming is
    EXPECT_EQ(libusb_claim_interface(a, 1), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_claim_interface(a, 0), 0);
    EXPECT_EQ(libusb_claim_interface(a, 0), 0);  // again on the same handle
    EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
    unsigned char byte = 0x80;
    int n = -1;
    // A bulk transfer claims first, and so is refused too.
    EXPECT_EQ(libusb_bulk_transfer(b, 0x02, &byte, 1, &n, 100), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(libusb_release_interface(a, 0), 0);
    EXPECT_EQ(libusb_release_interface(a, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_bulk_transfer(b, 0x02, &byte, 1, &n, 100), 0);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(ftsim::IsHeld("S1"));
    libusb_close(b);
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    EXPECT_EQ(libusb_detach_kernel_driver(a, 0), LIBUSB_ERROR_NOT_FOUND);  // none attached
    libusb_close(a);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

using CrossProcess = UsbSim;

TEST_F(CrossProcess, ClaimIsRefusedWhileAnotherProcessHoldsTheController) {
    PlugChip("QARN-TEVO", "S1");
    spawn_util::Child probe(USBSIM_PROBE, bus_);
    ASSERT_TRUE(probe.started());
    ASSERT_EQ(probe.Ask("open S1"), 0);
    EXPECT_TRUE(ftsim::IsHeld("S1"));
    Ftdi here;
    EXPECT_EQ(here.Open("S1"), -5);
    EXPECT_EQ(TryOpen("S1"), FT_DEVICE_NOT_OPENED);
    ASSERT_EQ(probe.Ask("write 80 F0"), 2);
    // The probe ends without closing: the claim goes with the process.
    EXPECT_EQ(probe.Finish(), 0);
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    ASSERT_EQ(here.Open("S1"), 0) << here.Error();

    spawn_util::Child other(USBSIM_PROBE, bus_);
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.Ask("open S1"), -5);
    ASSERT_EQ(ftdi_usb_close(here.ctx), 0);
    EXPECT_EQ(other.Ask("open S1"), 0);
    EXPECT_EQ(other.Ask("close"), 0);
    const auto log = Log("S1");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes, (std::vector<uint8_t>{0x80, 0xF0}));
}

// --- Vendor requests ------------------------------------------------------------------------

using Requests = UsbSim;

TEST_F(Requests, BitModeIsRecordedAsFtSetBitModeRecordsIt) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    uint8_t mask = 0, mode = 0;
    EXPECT_FALSE(ftsim::LastBitMode("S1", &mask, &mode));
    ASSERT_EQ(ftdi_set_bitmode(f.ctx, 0xFF, BITMODE_BITBANG), 0);
    ASSERT_TRUE(ftsim::LastBitMode("S1", &mask, &mode));
    EXPECT_EQ(mask, 0xFF);
    EXPECT_EQ(mode, 0x01);
    ASSERT_EQ(ftdi_set_bitmode(f.ctx, 0x0F, BITMODE_SYNCBB), 0);
    ASSERT_TRUE(ftsim::LastBitMode("S1", &mask, &mode));
    EXPECT_EQ(mask, 0x0F);
    EXPECT_EQ(mode, 0x04);
}

TEST_F(Requests, BaudRateDivisorIsRecordedAsSent) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    // The chip's divisor of its 3 MHz clock: an integer part and eighths, the eighths
    // coded 0, 3, 2, 4, 1, 5, 6, 7; code bits 0-1 go to wValue bits 14-15, bit 2 to wIndex.
    // Divisors 0 and 1 mean 3 MBd and 2 MBd.
    struct Case {
        int baud;
        uint16_t value;
        uint16_t index;
    } cases[] = {
        {9600, 0x4138, 0},    // 312.5
        {38400, 0xC04E, 0},   // 78.125
        {289157, 0x000A, 1},  // 10.375
        {1000000, 3, 0},
        {2000000, 1, 0},
        {3000000, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ftdi_set_baudrate(f.ctx, c.baud), 0) << c.baud;
        uint16_t value = 0xFFFF, index = 0xFFFF;
        ASSERT_TRUE(ftsim::LastBaudDivisor("S1", &value, &index)) << c.baud;
        EXPECT_EQ(value, c.value) << c.baud;
        EXPECT_EQ(index, c.index) << c.baud;
    }
    // libftdi1 multiplies the rate by four in bit-bang mode: a quarter of 3 MBd asks for
    // divisor 0.
    ASSERT_EQ(ftdi_set_bitmode(f.ctx, 0xFF, BITMODE_BITBANG), 0);
    ASSERT_EQ(ftdi_set_baudrate(f.ctx, 750000), 0);
    uint16_t value = 0xFFFF, index = 0xFFFF;
    ASSERT_TRUE(ftsim::LastBaudDivisor("S1", &value, &index));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(index, 0);
    // The sim backend's record is apart: FT_SetBaudRate was never called.
    uint32_t baud = 0;
    EXPECT_FALSE(ftsim::LastBaud("S1", &baud));

    // A new plug generation starts with nothing recorded.
    ASSERT_TRUE(ftsim::Replug("S1"));
    EXPECT_FALSE(ftsim::LastBaudDivisor("S1", &value, &index));
    uint8_t mask, mode;
    EXPECT_FALSE(ftsim::LastBitMode("S1", &mask, &mode));
}

TEST_F(Requests, LatencyTimerAndModemStatus) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    unsigned char latency = 0;
    ASSERT_EQ(ftdi_get_latency_timer(f.ctx, &latency), 0);
    EXPECT_EQ(latency, 16);  // the chip's default
    ASSERT_EQ(ftdi_set_latency_timer(f.ctx, 2), 0);
    ASSERT_EQ(ftdi_get_latency_timer(f.ctx, &latency), 0);
    EXPECT_EQ(latency, 2);
    unsigned short status = 0;
    ASSERT_EQ(ftdi_poll_modem_status(f.ctx, &status), 0);
    EXPECT_EQ(status, 0x6001);  // transmitter empty, nothing pending
    EXPECT_EQ(ftdi_tcioflush(f.ctx), 0);
    EXPECT_EQ(ftdi_setflowctrl(f.ctx, SIO_DISABLE_FLOW_CTRL), 0);
    EXPECT_EQ(ftdi_set_line_property(f.ctx, BITS_8, STOP_BIT_1, NONE), 0);
    EXPECT_EQ(ftdi_setdtr(f.ctx, 1), 0);
    // A request the chip does not know stalls.
    EXPECT_EQ(libusb_control_transfer(f.ctx->usb_dev, 0x40, 0x55, 0, 0, nullptr, 0, 100),
              LIBUSB_ERROR_PIPE);
}

// --- Data -----------------------------------------------------------------------------------

using Data = UsbSim;

TEST_F(Data, WritesReachThePortLogAndDecode) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    ASSERT_EQ(ftdi_set_bitmode(f.ctx, 0xFF, BITMODE_BITBANG), 0);
    // One 2-wire step forward on channel 1 per write.
    unsigned char step[] = {0x88, 0x88, 0x88, 0x80, 0x80, 0x80, 0x80,
                            0x80, 0x80, 0x88, 0x88, 0x88, 0xF8};
    const uint64_t before = NowNs();
    ASSERT_EQ(ftdi_write_data(f.ctx, step, sizeof step), static_cast<int>(sizeof step));
    ASSERT_EQ(ftdi_write_data(f.ctx, step, sizeof step), static_cast<int>(sizeof step));
    const auto log = Log("S1");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bytes, std::vector<uint8_t>(step, step + sizeof step));
    EXPECT_GE(log[0].time_ns, before);
    EXPECT_LE(log[0].time_ns, log[1].time_ns);
    const ftsim::Decoded d = ftsim::Decode(log);
    EXPECT_TRUE(d.ok()) << ftsim::Summary(d);
    EXPECT_EQ(d[1].position, 2);
    EXPECT_EQ(d[1].steps.size(), 2u);

    // libftdi1 cuts a long write into chunks; every byte arrives, in order.
    std::vector<unsigned char> big(10000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i);
    ASSERT_TRUE(ftsim::ClearLog("S1"));
    ASSERT_EQ(ftdi_write_data(f.ctx, big.data(), static_cast<int>(big.size())), 10000);
    std::vector<uint8_t> arrived;
    for (const auto& w : Log("S1")) arrived.insert(arrived.end(), w.bytes.begin(), w.bytes.end());
    EXPECT_EQ(arrived, std::vector<uint8_t>(big.begin(), big.end()));
}

// The claim makes the writer: it cuts a torn record off the log's end before it appends,
// and the sim backend after it finds the log as the claim left it.
TEST_F(Data, TheClaimCutsATornRecordOffTheLogBeforeItAppends) {
    namespace fs = std::filesystem;
    PlugChip("QARN-TEVO", "S1");
    const std::string log = bus_ + "/c-S1/log";
    const auto writes = WriteTornLog("S1", {{0x80, 0xF0}, {0x90, 0xF0}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "after a claim that left the log whole" : "a log no writer has seen");
        const uintmax_t whole = fs::file_size(log) - 7;
        {
            Ftdi f;
            ASSERT_EQ(f.Open("S1"), 0) << f.Error();
            EXPECT_EQ(fs::file_size(log), whole);
            unsigned char bytes[] = {0xA0, 0xF0};
            ASSERT_EQ(ftdi_write_data(f.ctx, bytes, 2), 2);
            ASSERT_EQ(ftdi_usb_close(f.ctx), 0);
        }
        std::ofstream(log, std::ios::binary | std::ios::app) << std::string("\x01\x02\x03\x04\x05\x06\x07", 7);
    }
    FT_HANDLE h = Open("S1");
    EXPECT_EQ(fs::file_size(log), 14u * 3);
    std::vector<ftsim::PortWrite> kept;
    EXPECT_FALSE(ftsim::ReadPortLog("S1", &kept)) << "log.1 still ends in a torn record";
    EXPECT_EQ(kept.size(), writes.size() + 2);
    EXPECT_EQ(Write(h, {0xB0, 0xF0}), FT_OK);
}

TEST_F(Data, ReadsGiveNoDataAfterTheStatusBytes) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    unsigned char buf[64];
    EXPECT_EQ(ftdi_read_data(f.ctx, buf, sizeof buf), 0);
    int n = -1;
    ASSERT_EQ(libusb_bulk_transfer(f.ctx->usb_dev, 0x81, buf, 64, &n, 100), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x60);
    EXPECT_EQ(libusb_bulk_transfer(f.ctx->usb_dev, 0x03, buf, 1, &n, 100), LIBUSB_ERROR_PIPE);
}

using Async = UsbSim;

TEST_F(Async, SubmittedWritesCompleteAndLog) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    unsigned char a[] = {0x80, 0xF0}, b[] = {0x90, 0xF0};
    ftdi_transfer_control* ta = ftdi_write_data_submit(f.ctx, a, 2);
    ftdi_transfer_control* tb = ftdi_write_data_submit(f.ctx, b, 2);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(ta), 2);
    EXPECT_EQ(ftdi_transfer_data_done(tb), 2);
    const auto log = Log("S1");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bytes, std::vector<uint8_t>(a, a + 2));
    EXPECT_EQ(log[1].bytes, std::vector<uint8_t>(b, b + 2));
}

TEST_F(Async, FramePaceHoldsEachBulkTransferForAFrame) {
    PlugChip("QARN-TEVO", "S1");
    ASSERT_TRUE(ftsim::SetFramePace("S1", true));
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    unsigned char a[] = {0x80, 0xF0};

    uint64_t before = NowNs();
    ASSERT_EQ(ftdi_write_data(f.ctx, a, 2), 2);
    EXPECT_GE(NowNs(), before + 1000000);
    auto log = Log("S1");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GE(log[0].time_ns, before + 1000000);  // stamped when the frame is over

    before = NowNs();
    ftdi_transfer_control* t = ftdi_write_data_submit(f.ctx, a, 2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(t), 2);
    EXPECT_GE(NowNs(), before + 1000000);
    log = Log("S1");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_GE(log[1].time_ns, before + 1000000);

    // Until it is due, a transfer is not done: a zero-timeout event pass leaves it pending
    // and a cancel takes it back before it reaches the log.
    struct Result {
        int calls = 0;
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    } result;
    libusb_transfer* x = libusb_alloc_transfer(0);
    ASSERT_NE(x, nullptr);
    libusb_fill_bulk_transfer(
        x, f.ctx->usb_dev, 0x02, a, 2,
        [](libusb_transfer* done) {
            auto* r = static_cast<Result*>(done->user_data);
            ++r->calls;
            r->status = done->status;
        },
        &result, 100);
    ASSERT_EQ(libusb_submit_transfer(x), 0);
    EXPECT_EQ(libusb_submit_transfer(x), LIBUSB_ERROR_BUSY);  // already in flight
    ASSERT_EQ(libusb_cancel_transfer(x), 0);
    timeval tv{1, 0};
    while (result.calls == 0) ASSERT_EQ(libusb_handle_events_timeout(f.ctx->usb_ctx, &tv), 0);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(libusb_cancel_transfer(x), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(Log("S1").size(), 2u);
    libusb_free_transfer(x);

    // Off again: done at submit.
    ASSERT_TRUE(ftsim::SetFramePace("S1", false));
    t = ftdi_write_data_submit(f.ctx, a, 2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Log("S1").size(), 3u);
    EXPECT_EQ(ftdi_transfer_data_done(t), 2);
}

TEST_F(Async, TransferFreedInFlightIsNeverCompleted) {
    PlugChip("QARN-TEVO", "S1");
    ASSERT_TRUE(ftsim::SetFramePace("S1", true));
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    unsigned char a[] = {0x80, 0xF0};
    int calls = 0;
    libusb_transfer* x = libusb_alloc_transfer(0);
    ASSERT_NE(x, nullptr);
    libusb_fill_bulk_transfer(
        x, f.ctx->usb_dev, 0x02, a, 2,
        [](libusb_transfer* done) { ++*static_cast<int*>(done->user_data); }, &calls, 100);
    ASSERT_EQ(libusb_submit_transfer(x), 0);
    libusb_free_transfer(x);
    timeval tv{0, 5000};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(libusb_handle_events_timeout(f.ctx->usb_ctx, &tv), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(Log("S1").empty());
}

// A control transfer submitted on its own, with a callback that notes its end.
struct AsyncControl {
    AsyncControl(libusb_device_handle* h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                 uint16_t length)
        : usb(libusb_alloc_transfer(0)) {
        libusb_fill_control_setup(buffer, type, request, value, index, length);
        libusb_fill_control_transfer(
            usb, h, buffer, [](libusb_transfer* t) { ++static_cast<AsyncControl*>(t->user_data)->calls; }, this,
            100);
    }
    ~AsyncControl() { libusb_free_transfer(usb); }
    AsyncControl(const AsyncControl&) = delete;
    AsyncControl& operator=(const AsyncControl&) = delete;
    // Runs event passes until the callback came (a deadline of seconds).
    bool Finish(libusb_context* ctx) {
        timeval tv{0, 10000};
        for (int i = 0; i < 500 && calls == 0; ++i) libusb_handle_events_timeout(ctx, &tv);
        return calls == 1;
    }
    const unsigned char* data() const { return buffer + LIBUSB_CONTROL_SETUP_SIZE; }
    libusb_transfer* usb;
    unsigned char buffer[LIBUSB_CONTROL_SETUP_SIZE + 4] = {};
    int calls = 0;
};

TEST_F(Async, ControlTransfersAreAnsweredAsSynchronousOnesAre) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    const struct {
        const char* what;
        uint8_t type, request;
        uint16_t value, index, length;
        libusb_transfer_status status;
        std::vector<uint8_t> answer;
    } cases[] = {
        {"modem status", 0xC0, 0x05, 0, 1, 2, LIBUSB_TRANSFER_COMPLETED, {0x01, 0x60}},
        {"EEPROM word", 0xC0, 0x90, 0, 1, 2, LIBUSB_TRANSFER_COMPLETED, {0x03, 0x04}},
        {"latency timer", 0xC0, 0x0A, 0, 1, 1, LIBUSB_TRANSFER_COMPLETED, {16}},
        {"bit mode", 0x40, 0x0B, 0x01FF, 1, 0, LIBUSB_TRANSFER_COMPLETED, {}},
        {"answer too long", 0xC0, 0x90, 0, 1, 1, LIBUSB_TRANSFER_OVERFLOW, {}},
        {"unknown request", 0x40, 0x55, 0, 0, 0, LIBUSB_TRANSFER_STALL, {}},
    };
    const uint32_t synchronous = Counts("S1").synchronous;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AsyncControl t(f.ctx->usb_dev, c.type, c.request, c.value, c.index, c.length);
        ASSERT_EQ(libusb_submit_transfer(t.usb), 0);
        ASSERT_TRUE(t.Finish(f.ctx->usb_ctx));
        EXPECT_EQ(t.usb->status, c.status);
        EXPECT_EQ(std::vector<uint8_t>(t.data(), t.data() + t.usb->actual_length), c.answer);
    }
    uint8_t mask = 0, mode = 0;
    ASSERT_TRUE(ftsim::LastBitMode("S1", &mask, &mode));
    EXPECT_EQ(mask, 0xFF);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(Counts("S1").synchronous, synchronous);

    // A setup packet that promises more data than the transfer holds is refused.
    AsyncControl bad(f.ctx->usb_dev, 0xC0, 0x90, 0, 1, 2);
    bad.usb->length = LIBUSB_CONTROL_SETUP_SIZE + 1;
    EXPECT_EQ(libusb_submit_transfer(bad.usb), LIBUSB_ERROR_INVALID_PARAM);
}

TEST_F(Async, FramePaceHoldsEachControlTransferForAFrame) {
    PlugChip("QARN-TEVO", "S1");
    ASSERT_TRUE(ftsim::SetFramePace("S1", true));
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    const ftsim::UsbCounts before = Counts("S1");
    unsigned short status = 0;
    ASSERT_EQ(ftdi_poll_modem_status(f.ctx, &status), 0);  // waits for its frame
    ftsim::UsbCounts now = Counts("S1");
    EXPECT_EQ(now.synchronous, before.synchronous + 1);
    EXPECT_EQ(now.modemStatus, before.modemStatus + 1);

    // Submitted, it is answered only once due, at an event pass.
    AsyncControl t(f.ctx->usb_dev, 0xC0, 0x05, 0, 1, 2);
    ASSERT_EQ(libusb_submit_transfer(t.usb), 0);
    EXPECT_EQ(Counts("S1").modemStatus, now.modemStatus);
    ASSERT_TRUE(t.Finish(f.ctx->usb_ctx));
    EXPECT_EQ(t.usb->status, LIBUSB_TRANSFER_COMPLETED);
    now = Counts("S1");
    EXPECT_EQ(now.modemStatus, before.modemStatus + 2);
    EXPECT_EQ(now.synchronous, before.synchronous + 1);

    // One in flight when the controller goes ends with it; a new one is refused.
    AsyncControl inFlight(f.ctx->usb_dev, 0xC0, 0x05, 0, 1, 2);
    ASSERT_EQ(libusb_submit_transfer(inFlight.usb), 0);
    ASSERT_TRUE(ftsim::Unplug("S1"));
    ASSERT_TRUE(inFlight.Finish(f.ctx->usb_ctx));
    EXPECT_EQ(inFlight.usb->status, LIBUSB_TRANSFER_NO_DEVICE);
    AsyncControl late(f.ctx->usb_dev, 0xC0, 0x05, 0, 1, 2);
    EXPECT_EQ(libusb_submit_transfer(late.usb), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(Counts("S1").modemStatus, before.modemStatus + 2);
}

// --- EEPROM ---------------------------------------------------------------------------------

using Eeprom = UsbSim;

TEST_F(Eeprom, LibftdiReadsAndDecodesTheImageFtsimBuilt) {
    PlugChip("QARN-TEVO", "A1B2C3D4", "Bench");
    Ftdi f;
    ASSERT_EQ(f.Open("A1B2C3D4"), 0) << f.Error();
    ASSERT_EQ(ftdi_read_eeprom(f.ctx), 0) << f.Error();
    ASSERT_EQ(ftdi_eeprom_decode(f.ctx, 0), 0) << f.Error();  // checksum accepted
    char m[64], d[64], s[64];
    ASSERT_EQ(ftdi_eeprom_get_strings(f.ctx, m, 64, d, 64, s, 64), 0);
    EXPECT_STREQ(m, "FTDI");
    EXPECT_STREQ(d, "QARN-TEVO");
    EXPECT_STREQ(s, "A1B2C3D4");
    int value = 0;
    ASSERT_EQ(ftdi_get_eeprom_value(f.ctx, CHIP_SIZE, &value), 0);
    EXPECT_EQ(value, 128);
    ASSERT_EQ(ftdi_get_eeprom_value(f.ctx, VENDOR_ID, &value), 0);
    EXPECT_EQ(value, 0x0403);
    ASSERT_EQ(ftdi_get_eeprom_value(f.ctx, PRODUCT_ID, &value), 0);
    EXPECT_EQ(value, 0x6001);
    unsigned char buf[128];
    ASSERT_EQ(ftdi_get_eeprom_buf(f.ctx, buf, 128), 0);
    const ft232r::Image image = EepromImage("A1B2C3D4");
    EXPECT_EQ(std::memcmp(buf, image.data(), 128), 0);
    // The user area sits right after the serial number's descriptor.
    const size_t user = 0x18 + 10 + 20 + 18;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + user, 5), "Bench");

    // A damaged checksum is what libftdi1 reports.
    ft232r::Image bad = image;
    bad[0x7E] ^= 0xFF;
    ASSERT_TRUE(ftsim::SetEepromImage("A1B2C3D4", {bad.begin(), bad.end()}));
    ASSERT_EQ(ftdi_read_eeprom(f.ctx), 0);
    EXPECT_LT(ftdi_eeprom_decode(f.ctx, 0), 0);
}

TEST_F(Eeprom, ImageWrittenOverUsbIsWhatTheSimBackendReads) {
    PlugChip("QARN-TEVO", "S1", "Old name");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    ASSERT_EQ(ftdi_read_eeprom(f.ctx), 0) << f.Error();
    ft232r::Image image;
    ASSERT_EQ(ftdi_get_eeprom_buf(f.ctx, image.data(), 128), 0);
    ASSERT_TRUE(ft232r::WriteUserArea(&image, reinterpret_cast<const uint8_t*>("New\0"), 4));
    // libftdi1 writes only an image it has built (its own build would put a marker over the
    // first user-area word), so build, then hand it ours.
    ASSERT_EQ(ftdi_eeprom_decode(f.ctx, 0), 0) << f.Error();
    ASSERT_EQ(ftdi_eeprom_build(f.ctx), 66);  // the user area size it counts, as ours
    ASSERT_EQ(ftdi_set_eeprom_buf(f.ctx, image.data(), 128), 0);
    ASSERT_EQ(ftdi_write_eeprom(f.ctx), 0) << f.Error();
    EXPECT_EQ(EepromImage("S1"), image);
    // The chip decodes six address bits: word 64 + 1 is word 1 again.
    unsigned short word = 0;
    ASSERT_EQ(ftdi_read_eeprom_location(f.ctx, 64 + 1, &word), 0);
    EXPECT_EQ(word, 0x0403);
    ASSERT_EQ(ftdi_usb_close(f.ctx), 0);

    // One controller, one user area: the sim backend reads what went in over USB.
    FT_HANDLE h = Open("S1");
    ASSERT_NE(h, nullptr);
    UCHAR buf[64];
    DWORD got = 0;
    ASSERT_EQ(FT_EE_UARead(h, buf, 64, &got), FT_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "New");
}

TEST_F(Eeprom, ImageLibftdiBuildsDecodesAgain) {
    PlugChip("QARN-TEVO", "S1", "Bench");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    ASSERT_EQ(ftdi_read_eeprom(f.ctx), 0);
    ASSERT_EQ(ftdi_eeprom_decode(f.ctx, 0), 0);
    ASSERT_EQ(ftdi_set_eeprom_value(f.ctx, MAX_POWER, 100), 0);
    ASSERT_GE(ftdi_eeprom_build(f.ctx), 0) << f.Error();
    ASSERT_EQ(ftdi_write_eeprom(f.ctx), 0) << f.Error();
    const ft232r::Image image = EepromImage("S1");
    EXPECT_TRUE(ft232r::ChecksumValid(image));
    EXPECT_EQ(image[0x09], 100 / 2);
    ft232r::Contents c;
    ASSERT_TRUE(ft232r::Decode(image, &c));
    EXPECT_EQ(c.description, "QARN-TEVO");
    EXPECT_EQ(c.serial, "S1");
}

TEST_F(Eeprom, WordRequestsAtTheLibusbLevel) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    libusb_device_handle* h = f.ctx->usb_dev;
    // libftdi1 keeps word writes out of this chip's checksummed EEPROM; the chip takes them.
    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0x91, 0xBEEF, 0x30, nullptr, 0, 100), 0);
    EXPECT_EQ(ft232r::Word(EepromImage("S1"), 0x30), 0xBEEF);
    unsigned char word[2] = {};
    ASSERT_EQ(libusb_control_transfer(h, 0xC0, 0x90, 0, 0x30, word, 2, 100), 2);
    EXPECT_EQ(word[0] | word[1] << 8, 0xBEEF);
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x90, 0, 0x30, word, 1, 100),
              LIBUSB_ERROR_OVERFLOW);
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::EeWrite, true));
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0x91, 0x1111, 0x30, nullptr, 0, 100),
              LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0x92, 0, 0, nullptr, 0, 100), LIBUSB_ERROR_IO);
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::EeWrite, false));
    EXPECT_EQ(ft232r::Word(EepromImage("S1"), 0x30), 0xBEEF);
    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0x92, 0, 0, nullptr, 0, 100), 0);  // erase
    ft232r::Image blank;
    blank.fill(0xFF);
    EXPECT_EQ(EepromImage("S1"), blank);
}

// The chip accepts every word write; what it then holds is the switch's affair.
TEST_F(Eeprom, WriteSwitchStoresDropsOrGarblesTheWord) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    const struct {
        ftsim::EepromWrites mode;
        uint16_t from;  // the switch covers the words from this address on
        uint16_t held;  // after writing 0xBEEF over 0x1234 at word 0x30
    } cases[] = {
        {ftsim::EepromWrites::Stored, 0, 0xBEEF},
        {ftsim::EepromWrites::Dropped, 0, 0x1234},
        {ftsim::EepromWrites::Garbled, 0, 0xBEEE},
        {ftsim::EepromWrites::Dropped, 0x30, 0x1234},
        {ftsim::EepromWrites::Dropped, 0x31, 0xBEEF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " from " << c.from);
        ASSERT_TRUE(ftsim::SetEepromWrites("S1", ftsim::EepromWrites::Stored));
        ASSERT_EQ(libusb_control_transfer(f.ctx->usb_dev, 0x40, 0x91, 0x1234, 0x30, nullptr, 0, 100), 0);
        ASSERT_TRUE(ftsim::SetEepromWrites("S1", c.mode, c.from));
        const ftsim::UsbCounts before = Counts("S1");
        ASSERT_EQ(libusb_control_transfer(f.ctx->usb_dev, 0x40, 0x91, 0xBEEF, 0x30, nullptr, 0, 100), 0);
        unsigned short word = 0;
        ASSERT_EQ(ftdi_read_eeprom_location(f.ctx, 0x30, &word), 0);
        EXPECT_EQ(word, c.held);
        EXPECT_EQ(ft232r::Word(EepromImage("S1"), 0x30), c.held);
        const ftsim::UsbCounts after = Counts("S1");
        EXPECT_EQ(after.eepromWrites, before.eepromWrites + 1);
        EXPECT_EQ(after.eepromReads, before.eepromReads + 1);
        EXPECT_EQ(after.synchronous, before.synchronous + 2);
    }
}

// EEPROM requests that fail a while: of those of the one kind, the first `after` are
// answered, the next `count` fail, the rest are answered; a write carried out all the same
// is stored. Requests of the other kind are not counted against the switch.
TEST_F(Eeprom, RequestsFailAWhileWhenSwitched) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    libusb_device_handle* h = f.ctx->usb_dev;
    const struct {
        const char* what;
        ftsim::EepromRequest kind;
        uint32_t after, count;
        bool carriedOut;
        const char* fails;  // of five requests of the kind
    } cases[] = {
        {"the first read", ftsim::EepromRequest::Read, 0, 1, false, "x...."},
        {"the third read", ftsim::EepromRequest::Read, 2, 1, false, "..x.."},
        {"reads from the second", ftsim::EepromRequest::Read, 1, 1000, false, ".xxxx"},
        {"two writes", ftsim::EepromRequest::Write, 1, 2, false, ".xx.."},
        {"a write carried out", ftsim::EepromRequest::Write, 3, 1, true, "...x."},
        {"off", ftsim::EepromRequest::Write, 0, 0, false, "....."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ftsim::FailEepromRequests("S1", c.kind, c.after, c.count, c.carriedOut));
        std::string failed;
        for (uint16_t k = 0; k < 5; ++k) {
            const uint16_t value = static_cast<uint16_t>(0xBE00 + k);
            unsigned char word[2];
            int r;
            if (c.kind == ftsim::EepromRequest::Read) {
                // A write in between is not one of them.
                ASSERT_EQ(libusb_control_transfer(h, 0x40, 0x91, value, 0x30, nullptr, 0, 100), 0);
                r = libusb_control_transfer(h, 0xC0, 0x90, 0, 0x30, word, 2, 100);
                if (r == 2) {
                    EXPECT_EQ(word[0] | word[1] << 8, value);
                }
            } else {
                ASSERT_EQ(libusb_control_transfer(h, 0xC0, 0x90, 0, 0x30, word, 2, 100), 2);
                const uint16_t old = static_cast<uint16_t>(word[0] | word[1] << 8);
                r = libusb_control_transfer(h, 0x40, 0x91, value, 0x30, nullptr, 0, 100);
                EXPECT_EQ(ft232r::Word(EepromImage("S1"), 0x30), r == 0 || c.carriedOut ? value : old) << k;
            }
            EXPECT_TRUE(r >= 0 || r == LIBUSB_ERROR_IO) << r;
            failed += r < 0 ? 'x' : '.';
        }
        EXPECT_EQ(failed, c.fails);
    }
}

// --- Unplug ---------------------------------------------------------------------------------

using Unplug = UsbSim;

TEST_F(Unplug, EveryCallOnTheOldHandleFails) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();
    ASSERT_EQ(ftdi_set_bitmode(f.ctx, 0xFF, BITMODE_BITBANG), 0);
    ASSERT_TRUE(ftsim::SetFramePace("S1", true));
    unsigned char a[] = {0x80, 0xF0};
    ftdi_transfer_control* inFlight = ftdi_write_data_submit(f.ctx, a, 2);
    ASSERT_NE(inFlight, nullptr);
    ASSERT_TRUE(ftsim::Unplug("S1"));
    EXPECT_LT(ftdi_transfer_data_done(inFlight), 0);  // it never got out

    libusb_device_handle* h = f.ctx->usb_dev;
    unsigned char buf[64];
    int n = 0;
    unsigned short status = 0;
    EXPECT_LT(ftdi_write_data(f.ctx, a, 2), 0);
    EXPECT_LT(ftdi_poll_modem_status(f.ctx, &status), 0);
    EXPECT_LT(ftdi_set_bitmode(f.ctx, 0xFF, BITMODE_BITBANG), 0);
    EXPECT_LT(ftdi_set_baudrate(f.ctx, 9600), 0);
    EXPECT_EQ(ftdi_write_data_submit(f.ctx, a, 2), nullptr);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, a, 2, &n, 100), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, 64, &n, 100), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0, 0, 0, nullptr, 0, 100), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 2, buf, 64), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
    int config = 0;
    EXPECT_EQ(libusb_get_configuration(h, &config), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(Log("S1").empty());

    // Back as a new device: the old handle stays dead, a new open works.
    ASSERT_TRUE(ftsim::Replug("S1"));
    ASSERT_TRUE(ftsim::SetFramePace("S1", false));
    EXPECT_LT(ftdi_write_data(f.ctx, a, 2), 0);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
    Ftdi again;
    ASSERT_EQ(again.Open("S1"), 0) << again.Error();
    EXPECT_EQ(ftdi_write_data(again.ctx, a, 2), 2);
    EXPECT_EQ(Log("S1").size(), 1u);
    ftdi_usb_close(f.ctx);  // the gone handle closes cleanly
}

// --- Fault switches -------------------------------------------------------------------------

using Faults = UsbSim;

TEST_F(Faults, EachSwitchFailsItsRequests) {
    struct Case {
        ftsim::Call call;
        // The libftdi1 calls on an open, bit-bang controller; true when the switched call
        // failed as it should.
        std::function<bool(Ftdi&)> fails;
    };
    unsigned char bytes[] = {0x80, 0xF0};
    const Case cases[] = {
        {ftsim::Call::BitMode,
         [](Ftdi& f) { return ftdi_set_bitmode(f.ctx, 0xFF, BITMODE_BITBANG) < 0; }},
        {ftsim::Call::Baud, [](Ftdi& f) { return ftdi_set_baudrate(f.ctx, 750000) < 0; }},
        {ftsim::Call::EeRead, [](Ftdi& f) { return ftdi_read_eeprom(f.ctx) < 0; }},
        {ftsim::Call::EeWrite,
         [](Ftdi& f) {
             return ftdi_read_eeprom(f.ctx) < 0 || ftdi_eeprom_decode(f.ctx, 0) < 0 ||
                    ftdi_eeprom_build(f.ctx) < 0 || ftdi_write_eeprom(f.ctx) < 0;
         }},
        {ftsim::Call::Write,
         [&](Ftdi& f) { return ftdi_write_data(f.ctx, bytes, 2) < 0; }},
        {ftsim::Call::Status,
         [](Ftdi& f) {
             unsigned short s;
             return ftdi_poll_modem_status(f.ctx, &s) < 0;
         }},
    };
    PlugChip("QARN-TEVO", "S1");
    for (const Case& c : cases) {
        SCOPED_TRACE(ftsim::CallName(c.call));
        Ftdi f;
        ASSERT_EQ(f.Open("S1"), 0) << f.Error();
        ASSERT_EQ(ftdi_set_bitmode(f.ctx, 0xFF, BITMODE_BITBANG), 0);
        ASSERT_TRUE(ftsim::SetFault("S1", c.call, true));
        EXPECT_TRUE(c.fails(f));
        ASSERT_TRUE(ftsim::SetFault("S1", c.call, false));
        EXPECT_FALSE(c.fails(f));
        ASSERT_EQ(ftdi_usb_close(f.ctx), 0);
    }
    EXPECT_EQ(Log("S1").size(), 1u);  // only the write made with the switch off
    uint16_t value, index;
    ASSERT_TRUE(ftsim::LastBaudDivisor("S1", &value, &index));
}

TEST_F(Faults, ListingOpeningAndStringSwitches) {
    PlugChip("QARN-TEVO", "S1");
    Ftdi f;
    ftdi_device_list* list = nullptr;

    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::List, true));
    EXPECT_LT(ftdi_usb_find_all(f.ctx, &list, kVendor, kProduct), 0);
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::List, false));
    ASSERT_TRUE(ftsim::SetBusListFault(true));
    EXPECT_LT(ftdi_usb_find_all(f.ctx, &list, kVendor, kProduct), 0);
    ASSERT_TRUE(ftsim::SetBusListFault(false));

    for (ftsim::Call call : {ftsim::Call::Description, ftsim::Call::Serial}) {
        SCOPED_TRACE(ftsim::CallName(call));
        ASSERT_EQ(ftdi_usb_find_all(f.ctx, &list, kVendor, kProduct), 1);
        char m[64], d[64], s[64];
        ASSERT_TRUE(ftsim::SetFault("S1", call, true));
        EXPECT_LT(ftdi_usb_get_strings(f.ctx, list->dev, m, 64, d, 64, s, 64), 0);
        ASSERT_TRUE(ftsim::SetFault("S1", call, false));
        EXPECT_EQ(ftdi_usb_get_strings(f.ctx, list->dev, m, 64, d, 64, s, 64), 0);
        ftdi_list_free(&list);
    }

    // The open switch refuses the claim, not the listing.
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Open, true));
    EXPECT_EQ(f.Open("S1"), -5);
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Open, false));
    EXPECT_EQ(f.Open("S1"), 0) << f.Error();
}

// The access switch refuses to open the device at all, as libusb does for a device node the
// user may not write; the device is still listed.
TEST_F(Faults, AccessSwitchRefusesTheOpenItself) {
    PlugChip("QARN-TEVO", "S1");
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Access, true));
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(libusb_open(list[0], &h), LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(h, nullptr);
    Ftdi f;
    EXPECT_EQ(ftdi_usb_open_dev(f.ctx, list[0]), -4) << f.Error();  // "libusb_open() failed"
    EXPECT_FALSE(ftsim::IsHeld("S1"));
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Access, false));
    EXPECT_EQ(ftdi_usb_open_dev(f.ctx, list[0]), 0) << f.Error();
    EXPECT_TRUE(ftsim::IsHeld("S1"));
    ftdi_usb_close(f.ctx);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

TEST_F(Faults, BaudSwitchLetsTheSerialModeRateAtOpenThrough) {
    PlugChip("QARN-TEVO", "S1");
    ASSERT_TRUE(ftsim::SetFault("S1", ftsim::Call::Baud, true));
    Ftdi f;
    ASSERT_EQ(f.Open("S1"), 0) << f.Error();  // sends 9600 Bd before any bit mode
    EXPECT_EQ(ftdi_set_baudrate(f.ctx, 9600), 0);
    ASSERT_EQ(ftdi_set_bitmode(f.ctx, 0xFF, BITMODE_BITBANG), 0);
    EXPECT_LT(ftdi_set_baudrate(f.ctx, 9600), 0);
}

}  // namespace
