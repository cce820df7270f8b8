// SPDX-License-Identifier: BSD-2-Clause
// Device paths as text (see device_path.h). Every field is read bytewise through the
// load helpers, within the node's own Length: nodes are packed records at any address.

#include "lib/device_path.h"

#include "base/pool.h"
#include "base/safe_math.h"

namespace {

constexpr UINT8 END_DEVICE_PATH = 0x7f;
constexpr UINT8 END_ENTIRE = 0xff;
constexpr UINT8 END_INSTANCE = 0x01;
constexpr UINT8 HARDWARE = 0x01, MESSAGING = 0x03, MEDIA = 0x04;
constexpr UINT8 HW_VENDOR = 0x04;
constexpr UINT8 MSG_VENDOR = 0x0a, MSG_MAC = 0x0b, MSG_IPV4 = 0x0c, MSG_IPV6 = 0x0d, MSG_URI = 0x18;
constexpr UINT8 MEDIA_HARD_DRIVE = 0x01, MEDIA_VENDOR = 0x03, MEDIA_FILE_PATH = 0x04;
constexpr UINTN HEADER = 4;

// A growing pool string. Once an allocation fails it stays failed and holds nothing.
class text {
public:
	text(const text &) = delete;
	text &operator=(const text &) = delete;
	text() = default;
	~text()
	{
		if (buf_)
			FreePool(buf_);
	}

	void put(CHAR16 c)
	{
		if (failed_ || !reserve(1))
			return;
		buf_[len_++] = c;
		buf_[len_] = 0;
	}
	void put(const char *s)
	{
		while (*s)
			put(static_cast<CHAR16>(*s++));
	}
	void hex(UINT64 v, int min_digits = 1)
	{
		static constexpr char digits[] = "0123456789ABCDEF";
		char tmp[16];
		int n = 0;
		do {
			tmp[n++] = digits[v & 0xf];
			v >>= 4;
		} while (v && n < 16);
		while (n < min_digits && n < 16)
			tmp[n++] = '0';
		while (n)
			put(static_cast<CHAR16>(tmp[--n]));
	}
	void dec(UINT64 v)
	{
		char tmp[20];
		int n = 0;
		do {
			tmp[n++] = static_cast<char>('0' + v % 10);
			v /= 10;
		} while (v && n < 20);
		while (n)
			put(static_cast<CHAR16>(tmp[--n]));
	}
	// A GUID stored in UEFI byte order at p.
	void guid(const UINT8 *p)
	{
		hex(vorn::load_le32(p), 8);
		put('-');
		hex(vorn::load_le16(p + 4), 4);
		put('-');
		hex(vorn::load_le16(p + 6), 4);
		put('-');
		for (int i = 8; i < 16; i++) {
			if (i == 10)
				put('-');
			hex(p[i], 2);
		}
	}

	bool empty() const { return len_ == 0; }
	bool failed() const { return failed_; }
	// Hands the string over (an empty one is allocated here); null after a failure.
	CHAR16 *release()
	{
		if (!buf_ && !failed_ && !reserve(0))
			return nullptr;
		if (failed_)
			return nullptr;
		CHAR16 *out = buf_;
		buf_ = nullptr;
		return out;
	}

private:
	bool reserve(UINTN more)
	{
		UINTN need = 0;
		if (!vorn::checked_add<UINTN>(len_, more + 1, &need)) {
			fail();
			return false;
		}
		if (need <= cap_)
			return true;
		UINTN cap = cap_ ? cap_ : 64;
		while (cap < need)
			if (!vorn::checked_mul<UINTN>(cap, 2, &cap)) {
				fail();
				return false;
			}
		UINTN bytes = 0;
		if (!vorn::checked_mul<UINTN>(cap, sizeof(CHAR16), &bytes)) {
			fail();
			return false;
		}
		// The text so far and its terminator move into the larger buffer.
		CHAR16 *grown = vorn::grow_pool(buf_, buf_ ? (len_ + 1) * sizeof(CHAR16) : 0, bytes);
		if (!grown) {
			fail();
			return false;
		}
		buf_ = grown;
		cap_ = cap;
		return true;
	}
	void fail()
	{
		failed_ = true;
		if (buf_)
			FreePool(buf_);
		buf_ = nullptr;
		len_ = cap_ = 0;
	}

	CHAR16 *buf_ = nullptr;
	UINTN len_ = 0, cap_ = 0;
	bool failed_ = false;
};

// One node: its bytes after the header, `size` of them.
struct node {
	UINT8 type, subtype;
	const UINT8 *body;
	UINTN size;
};

void ipv4(text &t, const UINT8 *a)
{
	for (int i = 0; i < 4; i++) {
		if (i)
			t.put('.');
		t.dec(a[i]);
	}
}

// Eight groups of 16 bits, each in hex without leading zeros.
void ipv6(text &t, const UINT8 *a)
{
	for (int i = 0; i < 16; i += 2) {
		if (i)
			t.put(':');
		t.hex(static_cast<UINT64>(a[i]) << 8 | a[i + 1]);
	}
}

void protocol(text &t, UINT16 p)
{
	if (p == 6)
		t.put("TCP");
	else if (p == 17)
		t.put("UDP");
	else
		t.dec(p);
}

// Any other node, and one whose body is too short for the fields of its kind.
void unknown(text &t, const node &n)
{
	t.put("Path(0x");
	t.hex(n.type, 2);
	t.put(",0x");
	t.hex(n.subtype, 2);
	t.put(')');
}

// The forms gnu-efi's printer has for these kinds, so that texts stay as they were.
void print_node(text &t, const node &n)
{
	const UINT8 *b = n.body;
	if (n.type == MEDIA && n.subtype == MEDIA_FILE_PATH) {
		// The name ends at its terminator or at the end of the node.
		for (UINTN i = 0; i + 1 < n.size; i += 2) {
			CHAR16 c = vorn::load_le16(b + i);
			if (!c)
				break;
			t.put(c);
		}
	} else if (n.type == MEDIA && n.subtype == MEDIA_HARD_DRIVE && n.size >= 38) {
		// PartitionNumber, PartitionStart, PartitionSize, Signature[16], MBRType,
		// SignatureType.
		const UINT8 signature_type = b[37];
		t.put("HD(");
		t.dec(vorn::load_le32(b));
		if (signature_type == 1) {
			t.put(",MBR,0x");
			t.hex(vorn::load_le32(b + 20), 8);
		} else if (signature_type == 2) {
			t.put(",GPT,");
			t.guid(b + 20);
		} else {
			t.put(',');
			t.dec(signature_type);
			t.put(",0");
		}
		t.put(')');
	} else if (n.type == MESSAGING && n.subtype == MSG_MAC && n.size >= 33) {
		// 32 address bytes and IfType; the Ethernet types (0, 1) use 6 of them.
		const UINT8 if_type = b[32];
		const int bytes = if_type <= 1 ? 6 : 32;
		t.put("Mac(");
		for (int i = 0; i < bytes; i++)
			t.hex(b[i], 2);
		if (if_type) {
			t.put(',');
			t.dec(if_type);
		}
		t.put(')');
	} else if (n.type == MESSAGING && n.subtype == MSG_IPV4 && n.size >= 15) {
		// Local and remote address, local and remote port, protocol, static flag.
		t.put("IPv4(");
		ipv4(t, b + 4);
		t.put(',');
		protocol(t, vorn::load_le16(b + 12));
		t.put(b[14] ? ",Static," : ",DHCP,");
		ipv4(t, b);
		t.put(')');
	} else if (n.type == MESSAGING && n.subtype == MSG_IPV6 && n.size >= 39) {
		// Local and remote address, ports, protocol, IPAddressOrigin.
		static constexpr const char *origins[] = {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"};
		t.put("IPv6(");
		ipv6(t, b + 16);
		t.put(',');
		protocol(t, vorn::load_le16(b + 36));
		t.put(',');
		if (b[38] < 3)
			t.put(origins[b[38]]);
		else
			t.dec(b[38]);
		t.put(',');
		ipv6(t, b);
		t.put(')');
	} else if (n.type == MESSAGING && n.subtype == MSG_URI) {
		t.put("Uri(");
		for (UINTN i = 0; i < n.size && b[i]; i++)
			t.put(static_cast<CHAR16>(b[i]));
		t.put(')');
	} else if (n.size >= 16 && ((n.type == HARDWARE && n.subtype == HW_VENDOR) ||
				    (n.type == MESSAGING && n.subtype == MSG_VENDOR) ||
				    (n.type == MEDIA && n.subtype == MEDIA_VENDOR))) {
		t.put(n.type == HARDWARE ? "VenHw(" : n.type == MESSAGING ? "VenMsg(" : "VenMedia(");
		t.guid(b);
		t.put(')');
	} else {
		unknown(t, n);
	}
}

} // namespace

vorn::pool_ptr<CHAR16> device_path_to_text(const EFI_DEVICE_PATH *path)
{
	if (!path)
		return {};
	const auto *p = reinterpret_cast<const UINT8 *>(path);
	text t;
	bool after_node = false; // a node was printed since the start or the last ","
	UINTN walked = 0;
	while (walked + HEADER <= DEVICE_PATH_TEXT_MAX_BYTES) {
		const UINT8 *h = p + walked;
		const UINT16 length = vorn::load_le16(h + 2);
		if (length < HEADER || walked + length > DEVICE_PATH_TEXT_MAX_BYTES)
			break;
		const node n{h[0], h[1], h + HEADER, static_cast<UINTN>(length - HEADER)};
		if (n.type == END_DEVICE_PATH && n.subtype == END_ENTIRE)
			break;
		if (n.type == END_DEVICE_PATH && n.subtype == END_INSTANCE) {
			t.put(',');
			after_node = false;
		} else {
			if (after_node)
				t.put('/');
			print_node(t, n);
			after_node = true;
		}
		if (t.failed())
			return {};
		walked += length;
	}
	return vorn::pool_ptr<CHAR16>(t.release());
}
