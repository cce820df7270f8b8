// SPDX-License-Identifier: BSD-2-Clause
// Device paths as text: each node kind we meet, in the forms gnu-efi's printer has for
// them (compared with it where it reads the node within its bounds), nodes joined by
// "/", malformed and unaligned paths read within their bytes, and failed allocations.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"

#include "lib/device_path.h"

#include <cstring>
#include <memory>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds device paths byte by byte and checks the text that device_path_to_text makes of them.
// Small helpers each return one node, cat joins nodes into a path, and text_of converts a heap
// copy, giving "(null)" when no text comes back. The tests run well-formed nodes, nodes whose
// length does not fit their contents, and a conversion in which each allocation fails in turn. A
// node's length counts its 4 header bytes and is stored low byte first, so a 38-byte body is
// written as 42, 0.
Bytes node(uint8_t type, uint8_t subtype, const Bytes &body)
{
	const size_t length = 4 + body.size();
	Bytes n{type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
	n.insert(n.end(), body.begin(), body.end());
	return n;
}

// Subtype 0xff ends the whole path, and length 4 means a bare header. Subtype 1, used in one case
// below, ends just one instance and prints as a comma.
const Bytes END = {0x7f, 0xff, 4, 0};

// Characters are stored as UTF-16, low byte first: u"a" gives 61 00, then 00 00 for the
// terminator, so the node is 8 bytes long. Without the terminator only the node length bounds the
// name.
Bytes file(const std::u16string &name, bool terminate = true)
{
	Bytes body;
	for (char16_t c : name) {
		body.push_back(static_cast<uint8_t>(c));
		body.push_back(static_cast<uint8_t>(c >> 8));
	}
	if (terminate)
		body.insert(body.end(), {0, 0});
	return node(4, 4, body);
}

// The bytes run from 10 to 1f. The first three GUID fields are little-endian, so they print
// reversed, as 13121110-1514-1716, while the rest keeps its order.
Bytes guid_bytes()
{
	Bytes g(16);
	for (int i = 0; i < 16; i++)
		g[i] = static_cast<uint8_t>(0x10 + i);
	return g;
}

// Offsets here count from the body, 4 less than in the node. The 16 signature bytes start at 20:
// type 2 prints them all as a GUID, type 1 only the first four as 0xA3A2A1A0, and type 0 none.
Bytes hard_drive(uint8_t signature_type)
{
	Bytes b(38, 0);
	b[0] = 3;                   // PartitionNumber
	b[4] = 0x00, b[5] = 0x08;   // PartitionStart 0x800
	b[12] = 0x00, b[13] = 0x10; // PartitionSize 0x1000
	for (int i = 0; i < 16; i++)
		b[20 + i] = static_cast<uint8_t>(0xa0 + i);
	b[36] = signature_type == 1 ? 1 : 2; // MBRType
	b[37] = signature_type;
	return node(4, 1, b);
}

// The address field is always 32 bytes, whatever the type. Types 0 and 1 print its first six
// bytes, 52 to 57, and the type 6 case prints all 32.
Bytes mac(uint8_t if_type)
{
	Bytes b(33, 0);
	for (int i = 0; i < 32; i++)
		b[i] = static_cast<uint8_t>(0x52 + i);
	b[32] = if_type;
	return node(3, 11, b);
}

// The local address comes first in the node, then the remote one, but the text shows the remote
// one first. The two ports take the next four bytes and do not appear in the text.
Bytes ipv4(uint16_t protocol, bool is_static)
{
	Bytes b{10,
		0,
		2,
		15,
		192,
		168,
		1,
		2,
		0x50,
		0,
		0x45,
		0,
		static_cast<uint8_t>(protocol),
		static_cast<uint8_t>(protocol >> 8),
		static_cast<uint8_t>(is_static)};
	return node(3, 12, b);
}

// The body stops at 40 bytes, without the gateway address that the UEFI layout places next, so the
// converter has to accept a node that lacks it.
Bytes ipv6()
{
	Bytes b(40, 0);
	b[0] = 0xfe, b[1] = 0x80, b[15] = 1;   // local fe80::1
	b[16] = 0x20, b[17] = 0x01, b[31] = 2; // remote 2001::2
	b[36] = 6;                             // TCP
	b[38] = 1;                             // stateless auto-configuration
	return node(3, 13, b);
}

// The text of `path`, held in an exactly sized heap buffer at an odd address when
// asked, so that AddressSanitizer and the alignment check see every read.
std::string text_of(const Bytes &path, bool odd = false)
{
	// The spare byte makes room for the shift by one. In both layouts the path ends flush with its
	// allocation, so a read of even one byte too many is caught.
	auto heap = std::make_unique<uint8_t[]>(path.size() + 1);
	uint8_t *at = heap.get() + (odd ? 1 : 0);
	auto exact = std::make_unique<uint8_t[]>(path.size());
	if (!odd)
		at = exact.get();
	std::memcpy(at, path.data(), path.size());
	vorn::pool_ptr<CHAR16> t = device_path_to_text(reinterpret_cast<EFI_DEVICE_PATH *>(at));
	// A marker string lets callers compare text alone, and keeps a failed conversion apart from
	// the valid empty text of a path that holds only an end node.
	if (!t)
		return "(null)";
	return fw::utf8(reinterpret_cast<const char16_t *>(t.get()));
}

class DevicePathTextTest : public FirmwareTest {};

TEST_F(DevicePathTextTest, EachNodeKindWeMeet)
{
	struct Case {
		const char *name;
		Bytes path;
		std::string text;
		bool same_as_gnu_efi;
	};
	const Case cases[] = {
		{"file path", cat({file(u"\\EFI\\vorn\\vornx64.efi"), END}), "\\EFI\\vorn\\vornx64.efi", true},
		{"directory and file nodes", cat({file(u"\\EFI\\BOOT"), file(u"BOOTX64.EFI"), END}),
		 "\\EFI\\BOOT/BOOTX64.EFI", true},
		{"GPT partition", cat({hard_drive(2), END}), "HD(3,GPT,A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF)", true},
		{"MBR partition", cat({hard_drive(1), END}), "HD(3,MBR,0xA3A2A1A0)", true},
		{"partition without signature", cat({hard_drive(0), END}), "HD(3,0,0)", true},
		{"partition and file", cat({hard_drive(2), file(u"\\EFI\\x.efi"), END}),
		 "HD(3,GPT,A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF)/\\EFI\\x.efi", true},
		{"Ethernet MAC", cat({mac(1), END}), "Mac(525354555657,1)", true},
		{"MAC of type 0", cat({mac(0), END}), "Mac(525354555657)", true},
		// gnu-efi reads past this node; the 32 bytes are all it has.
		{"MAC of another type", cat({mac(6), END}),
		 "Mac(52535455565758595A5B5C5D5E5F606162636465666768696A6B6C6D6E6F7071,6)", false},
		{"IPv4, TCP, static", cat({ipv4(6, true), END}), "IPv4(192.168.1.2,TCP,Static,10.0.2.15)", true},
		{"IPv4, UDP, DHCP", cat({ipv4(17, false), END}), "IPv4(192.168.1.2,UDP,DHCP,10.0.2.15)", true},
		{"IPv4, other protocol", cat({ipv4(99, true), END}), "IPv4(192.168.1.2,99,Static,10.0.2.15)", true},
		{"IPv6", cat({ipv6(), END}), "IPv6(2001:0:0:0:0:0:0:2,TCP,StatelessAutoConfigure,FE80:0:0:0:0:0:0:1)", false},
		{"URI", cat({node(3, 24, bytes("http://192.168.1.2/boot/vornx64.efi")), END}),
		 "Uri(http://192.168.1.2/boot/vornx64.efi)", true},
		{"hardware vendor", cat({node(1, 4, guid_bytes()), END}), "VenHw(13121110-1514-1716-1819-1A1B1C1D1E1F)",
		 true},
		{"messaging vendor", cat({node(3, 10, guid_bytes()), END}),
		 "VenMsg(13121110-1514-1716-1819-1A1B1C1D1E1F)", true},
		{"media vendor", cat({node(4, 3, guid_bytes()), END}), "VenMedia(13121110-1514-1716-1819-1A1B1C1D1E1F)",
		 true},
		{"other kind", cat({node(1, 1, {0, 1}), file(u"a"), END}), "Path(0x01,0x01)/a", false},
		{"end of instance", cat({file(u"a"), node(0x7f, 1, {}), file(u"b"), END}), "a,b", false},
		{"end only", END, "", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(text_of(c.path), c.text);
		EXPECT_EQ(text_of(c.path, true), c.text) << "at an odd address";
		if (c.same_as_gnu_efi) {
			EXPECT_EQ(fw::device_path_text(reinterpret_cast<const EFI_DEVICE_PATH *>(c.path.data())), c.text);
		}
	}
	expect_no_leaks();
}

TEST_F(DevicePathTextTest, MalformedPathsAreReadWithinTheirNodes)
{
	struct Case {
		const char *name;
		Bytes path;
		std::string text;
	};
	Bytes huge_file = file(u"x");
	huge_file[2] = 0xff, huge_file[3] = 0xff; // claims 64 KiB - 1
	// A length below 4 cannot be stepped over, so the walk ends there and keeps the text so far. A
	// node with a full header but too little body for its kind falls back to the generic Path
	// form, as with 37 bytes where hard_drive makes 38.
	const Case cases[] = {
		// The name ends with its node even without a terminator, and an odd last byte
		// is no character.
		{"unterminated name", cat({file(u"abc", false), END}), "abc"},
		{"odd-length name node", cat({node(4, 4, {'a', 0, 'b'}), END}), "a"},
		{"node shorter than its header", cat({file(u"a"), Bytes{4, 4, 3, 0}}), "a"},
		{"zero-length node", cat({file(u"a"), Bytes{4, 4, 0, 0}, file(u"b"), END}), "a"},
		{"hard drive too short", cat({node(4, 1, Bytes(37, 0)), END}), "Path(0x04,0x01)"},
		{"MAC too short", cat({node(3, 11, Bytes(32, 0)), END}), "Path(0x03,0x0B)"},
		{"IPv4 too short", cat({node(3, 12, Bytes(14, 0)), END}), "Path(0x03,0x0C)"},
		{"IPv6 too short", cat({node(3, 13, Bytes(38, 0)), END}), "Path(0x03,0x0D)"},
		{"vendor too short", cat({node(1, 4, Bytes(15, 0)), END}), "Path(0x01,0x04)"},
		{"URI without terminator", cat({node(3, 24, {'h', 't'}), END}), "Uri(ht)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(text_of(c.path), c.text);
		EXPECT_EQ(text_of(c.path, true), c.text);
	}
	// A walk without an end node stops at the bound, never later.
	Bytes endless;
	while (endless.size() + 8 <= DEVICE_PATH_TEXT_MAX_BYTES)
		endless = cat({endless, node(1, 1, {0, 1, 2, 3})});
	// Each node takes 8 bytes and prints as the 15 characters of "Path(0x01,0x01)", with a slash
	// between nodes. Two nodes thus give 2 * 16 - 1 = 31 characters.
	EXPECT_EQ(text_of(endless).size(), (endless.size() / 8) * 16 - 1);
	EXPECT_EQ(device_path_to_text(nullptr).get(), nullptr);
	expect_no_leaks();
}

TEST_F(DevicePathTextTest, AFailedAllocationReturnsNullAndLeavesNothing)
{
	// Long enough for the text to grow several times.
	std::u16string name;
	// The names alone add 60 * 4 = 240 characters; with the partition, the last file and two
	// slashes the text has 299.
	for (int i = 0; i < 60; i++)
		name += u"\\dir";
	const Bytes path = cat({hard_drive(2), file(name), file(u"BOOTX64.EFI"), END});
	const std::string expected = text_of(path);
	ASSERT_GT(expected.size(), 256u);
	const uint64_t before = fw::allocation_count();
	ASSERT_NE(text_of(path), "(null)");
	// Measuring one successful conversion keeps the loop below in step with the code: it fails
	// every allocation once, however many the growing text needs.
	const uint64_t allocations = fw::allocation_count() - before;
	ASSERT_GE(allocations, 3u);
	for (uint64_t nth = 1; nth <= allocations; nth++) {
		SCOPED_TRACE(nth);
		fw::fail_allocation(nth);
		EXPECT_EQ(text_of(path), "(null)");
		fw::stop_failing_allocations();
		expect_no_leaks();
	}
	// A last conversion shows that the failed ones left no state behind that would change the
	// result.
	EXPECT_EQ(text_of(path), expected);
}

} // namespace
