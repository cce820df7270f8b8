// SPDX-License-Identifier: BSD-2-Clause
// vorn-tool request: the running system's side of a key change. It writes the request
// variables KeyWarden confirms at the next boot (key lists, state switches, a new
// KeyWarden password, and the password proof over them), decodes what is pending,
// cancels it, and reads the outcome KeyWarden left. The format, the check and the
// proof are the request code KeyWarden runs (mok/request.h).
//
// Variables are read and written through efivarfs (the default), a copy of such a
// directory (--efivars DIR) or an OVMF variable file (--vars STORE).

#include "tools/command.h"
#include "tools/output-file.h"
#include "tools/varstore.h"

#include "crypto/x509.h"
#include "mok/request.h"
#include "pe/pe.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "base/vorn_lock.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace vorn_tool {

namespace {

// Carries out one request action against a Target, which hides whether variables are files in a
// directory or records in a store image. cmd_request() turns the arguments into a payload and a
// slot; change() then loads the pending set, replaces that slot, makes a new proof for its group,
// checks the result and writes it. list() and cancel() work on the same slots and proofs, while
// result() reads a separate variable. Store edits stay in memory until save(), so an action that
// changes variables must end with it.
constexpr const char *EFIVARFS = "/sys/firmware/efi/efivars";
constexpr const char *GUID_TEXT = "605dab50-e046-4300-abb6-3dd810dd8b23";

// One variable's value, with the attributes kept apart from the data whichever way the target
// stores them.
struct Variable {
	uint32_t attributes;
	std::vector<uint8_t> data;
};

// Each UTF-16 unit is cut to one char, so ASCII text alone survives unchanged. The pointer must be
// non-null and end in a zero unit; callers test an optional location before passing it.
std::string narrow(const char16_t *s)
{
	std::string out;
	for (; *s; s++)
		out += static_cast<char>(*s);
	return out;
}

// Where the variables live: efivarfs, a copy of it, or an OVMF store.
class Target {
public:
	virtual ~Target() = default;
	// An empty result stands for an absent variable, and for one the target could not read.
	virtual std::optional<Variable> read(const std::string &name) = 0;
	virtual bool write(const std::string &name, const Variable &v) = 0;
	// Removing a variable that does not exist succeeds in both targets, which lets cancel() run
	// over the full set of names.
	virtual bool remove(const std::string &name) = 0;
	// Nothing to do where write() and remove() already act on the files themselves; StoreTarget
	// overrides it.
	virtual bool save() { return true; }
};

// efivarfs: a file NAME-GUID holds the attributes (u32) then the data; each write is one
// write() call. efivarfs keeps its files immutable: the flag is cleared for a change
// and put back on a file that stays. A plain directory (a copy) has no such flag.
class EfivarsTarget : public Target {
public:
	explicit EfivarsTarget(std::string dir) : dir_(std::move(dir)) {}
	std::optional<Variable> read(const std::string &name) override
	{
		std::ifstream f(path(name), std::ios::binary);
		if (!f)
			return std::nullopt;
		std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		// Too short to hold the attributes, so it is treated as absent. Exactly four bytes is a
		// variable with empty data.
		if (bytes.size() < 4)
			return std::nullopt;
		// The bytes 07 00 00 00 01 give attributes 7 and the single data byte 01.
		return Variable{vorn::load_le32(bytes.data()), std::vector<uint8_t>(bytes.begin() + 4, bytes.end())};
	}
	bool write(const std::string &name, const Variable &v) override
	{
		std::string p = path(name);
		bool existed = access(p.c_str(), F_OK) == 0;
		// The flag has to go before open(), because an immutable file cannot be opened for
		// writing. A file that does not exist yet skips this step.
		bool was_immutable = existed && set_immutable(p, false);
		// Attributes and data are joined in one buffer so that a single write() carries both;
		// efivarfs would take a second write() as a new value.
		std::vector<uint8_t> bytes(4);
		vorn::store_le32(bytes.data(), v.attributes);
		bytes.insert(bytes.end(), v.data.begin(), v.data.end());
		int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		// A short write counts as a failure too.
		bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
		// Saved here because close() may change errno before the message is printed.
		int err = errno;
		// close() stands on the left of && so the descriptor is released even when the write
		// failed.
		if (fd >= 0)
			ok = close(fd) == 0 && ok;
		if (!ok)
			std::fprintf(stderr, "vorn-tool request: %s: %s\n", p.c_str(), std::strerror(err));
		// Only the flag this write cleared is put back: efivarfs sets it on a new file
		// itself, and a copy of the directory never had it.
		if (was_immutable)
			set_immutable(p, true);
		return ok;
	}
	bool remove(const std::string &name) override
	{
		std::string p = path(name);
		if (access(p.c_str(), F_OK) != 0)
			return true;
		// unlink() fails on an immutable file. The answer is not needed, as there is no file left
		// to restore the flag on.
		set_immutable(p, false);
		if (unlink(p.c_str()) == 0)
			return true;
		std::fprintf(stderr, "vorn-tool request: %s: %s\n", p.c_str(), std::strerror(errno));
		return false;
	}

private:
	std::string path(const std::string &name) const { return dir_ + "/" + name + "-" + GUID_TEXT; }
	// True when the flag was set before (and so was changed); a directory without
	// the flag (not efivarfs) answers false and is left as it is.
	static bool set_immutable(const std::string &p, bool on)
	{
		// A read-only descriptor is enough for the flag ioctls, and it can be had while the file
		// is still immutable.
		int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK);
		if (fd < 0)
			return false;
		int flags = 0;
		bool changed = false;
		if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
			bool is = flags & FS_IMMUTABLE_FL;
			// Setting the flag is skipped when it already has the wanted state, so a true result
			// means this call changed it and the caller may need to undo that.
			if (is != on) {
				// The other inode flags are carried over unchanged; FS_IOC_SETFLAGS replaces the
				// whole set.
				flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
				changed = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
			}
		}
		close(fd);
		return changed;
	}
	std::string dir_;
};

// Edits the parsed store in memory. The file at path_ keeps its old contents until save()
// succeeds, so a run that stops early leaves it untouched.
class StoreTarget : public Target {
public:
	StoreTarget(std::string path, varstore::Store store) : path_(std::move(path)), store_(std::move(store)) {}
	std::optional<Variable> read(const std::string &name) override
	{
		const varstore::Record *r = store_.find(u16(name), varstore::VORN_LOCK_GUID);
		if (!r)
			return std::nullopt;
		// The bytes are copied out, so the returned Variable does not depend on later edits of the
		// store.
		auto d = store_.data(*r);
		return Variable{r->attributes, std::vector<uint8_t>(d.begin(), d.end())};
	}
	bool write(const std::string &name, const Variable &v) override
	{
		std::string error;
		if (store_.set(u16(name), varstore::VORN_LOCK_GUID, v.attributes, v.data, &error))
			return true;
		std::fprintf(stderr, "vorn-tool request: %s: %s: %s\n", path_.c_str(), name.c_str(), error.c_str());
		return false;
	}
	bool remove(const std::string &name) override
	{
		std::string error;
		// Looked up first so that an absent variable is a success, as it is in EfivarsTarget.
		if (!store_.find(u16(name), varstore::VORN_LOCK_GUID))
			return true;
		return store_.remove(u16(name), varstore::VORN_LOCK_GUID, &error);
	}
	// The whole file replaced at once, as vorn-varstore replaces it: a reader never sees
	// half of it, a link is followed, and the file keeps its mode and owner.
	bool save() override
	{
		std::string why;
		if (!vorn_tools::replace_file(path_, store_.image(), &why)) {
			std::fprintf(stderr, "vorn-tool request: %s\n", why.c_str());
			return false;
		}
		return true;
	}

private:
	// Widens char by char, which is right for the ASCII variable names used here.
	static std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }
	std::string path_;
	varstore::Store store_;
};

// A null result means the message has already been printed; callers just return their exit status.
std::unique_ptr<Target> open_target(const Arguments &args)
{
	std::string vars = args.value("--vars"), efivars = args.value("--efivars");
	if (!vars.empty() && !efivars.empty()) {
		cli::usage_error("--vars and --efivars are two machines; give one");
		return nullptr;
	}
	if (!vars.empty()) {
		std::vector<uint8_t> file;
		if (!read_input(vars.c_str(), file))
			return nullptr;
		std::string error;
		std::optional<varstore::Store> store = varstore::Store::open(std::move(file), &error);
		if (!store) {
			cli::fail(EXIT_BAD_INPUT, vars + ": " + error);
			return nullptr;
		}
		return std::make_unique<StoreTarget>(vars, std::move(*store));
	}
	// The directory is not checked here. One that does not exist looks like a machine with no
	// variables when read, and fails on the first write.
	return std::make_unique<EfivarsTarget>(efivars.empty() ? EFIVARFS : efivars);
}

// ---- Inputs ------------------------------------------------------------------------------

// A certificate file, DER or PEM, as one DER certificate the request check accepts.
bool read_certificate(const std::string &path, std::vector<uint8_t> &der)
{
	std::vector<uint8_t> file;
	if (!read_input(path.c_str(), file))
		return false;
	der = file;
	// 0x30 is the DER SEQUENCE tag that opens a certificate; PEM opens with text. Files with
	// another first byte are therefore tried as PEM.
	if (file.empty() || file[0] != 0x30) {
		// The BIO reads straight from `file` without copying it, so the vector must stay unchanged
		// until BIO_free().
		BIO *bio = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
		X509 *x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
		BIO_free(bio);
		unsigned char *out = nullptr;
		// With a null `out`, i2d_X509() allocates the buffer itself, which is why it is released
		// with OPENSSL_free() after the copy. Re-encoding also drops text around the PEM block;
		// just the first certificate in the file is taken.
		int n = x ? i2d_X509(x, &out) : -1;
		X509_free(x);
		if (n <= 0) {
			std::fprintf(stderr, "vorn-tool request: %s: neither a DER nor a PEM certificate\n", path.c_str());
			return false;
		}
		der.assign(out, out + n);
		OPENSSL_free(out);
	}
	x509_description d;
	// Runs for both forms, since a first byte of 0x30 alone does not make a DER file a
	// certificate.
	if (!describe_x509(der.data(), der.size(), &d)) {
		std::fprintf(stderr, "vorn-tool request: %s: the certificate does not parse\n", path.c_str());
		return false;
	}
	return true;
}

// The SHA-256 Authenticode digest vorn computes of an image file.
bool image_digest(const std::string &path, std::vector<uint8_t> &digest)
{
	Image image;
	if (!read_input(path.c_str(), image.file))
		return false;
	tools::take_machine_of(image.file);
	EFI_STATUS status = read_header(image.data(), image.size(), &image.context);
	UINT8 sha256[SHA256_DIGEST_SIZE];
	// Hashing works from the context read_header() filled in, so it is skipped when that call
	// failed, and the one test below reports either error.
	if (!EFI_ERROR(status))
		status = generate_hash(image.data(), image.size(), &image.context, sha256, nullptr);
	if (EFI_ERROR(status)) {
		malformed(path.c_str(), "generate_hash", status);
		return false;
	}
	digest.assign(sha256, sha256 + sizeof(sha256));
	return true;
}

// Adds a complete signature list holding a single entry. Entries in one list must share a size,
// and certificates differ in length, so each gets its own list. For a 32-byte digest,
// SignatureSize is 16 + 32 = 48 and SignatureListSize is 28 + 48 = 76, the 16 being the owner
// GUID.
void append_list(std::vector<uint8_t> &out, const EFI_GUID &type, const std::vector<uint8_t> &data)
{
	EFI_SIGNATURE_LIST h = {.SignatureType = type,
				.SignatureListSize = static_cast<UINT32>(sizeof(EFI_SIGNATURE_LIST) + 16 + data.size()),
				.SignatureHeaderSize = 0,
				.SignatureSize = static_cast<UINT32>(16 + data.size())};
	const auto *hp = reinterpret_cast<const uint8_t *>(&h);
	out.insert(out.end(), hp, hp + sizeof(h));
	const auto *owner = reinterpret_cast<const uint8_t *>(&VORN_LOCK_GUID);
	out.insert(out.end(), owner, owner + sizeof(EFI_GUID));
	out.insert(out.end(), data.begin(), data.end());
}

// The lists of the certificates (positional) and of the images' digests (--hash).
bool collect_lists(const Arguments &args, size_t first, std::vector<uint8_t> &lists)
{
	// `first` skips the action word, which is also a positional argument.
	for (size_t i = first; i < args.positional.size(); i++) {
		std::vector<uint8_t> der;
		if (!read_certificate(args.positional[i], der))
			return false;
		append_list(lists, EFI_CERT_X509_GUID, der);
	}
	// Goes through the option pairs rather than asking for one value, so --hash may be given
	// several times. Digests follow the certificates whatever their order on the command line.
	for (const auto &[name, v] : args.valued)
		if (name == "--hash") {
			std::vector<uint8_t> digest;
			if (!image_digest(v, digest))
				return false;
			append_list(lists, EFI_CERT_SHA256_GUID, digest);
		}
	if (lists.empty())
		std::fprintf(stderr, "vorn-tool request: name a certificate file or --hash IMAGE\n");
	return !lists.empty();
}

// Talks to /dev/tty and not to standard input, so it still works when input or output is
// redirected. End of input ends the line just as a line feed does; an empty answer is left for
// get_password() to refuse.
bool read_line_no_echo(const char *prompt, std::string &out)
{
	int fd = open("/dev/tty", O_RDWR);
	if (fd < 0) {
		std::fprintf(stderr, "vorn-tool request: no terminal to ask for the password; give --password-file\n");
		return false;
	}
	termios old {};
	bool tty = tcgetattr(fd, &old) == 0;
	if (tty) {
		termios quiet = old;
		quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
		// TCSAFLUSH also throws away what was typed before echo went off, so it does not become
		// part of the password.
		tcsetattr(fd, TCSAFLUSH, &quiet);
	}
	(void)!::write(fd, prompt, std::strlen(prompt));
	out.clear();
	char c;
	while (::read(fd, &c, 1) == 1 && c != '\n')
		out += c;
	(void)!::write(fd, "\n", 1);
	// The saved settings must go back before the descriptor is closed, or the user's shell would
	// be left without echo.
	if (tty)
		tcsetattr(fd, TCSAFLUSH, &old);
	close(fd);
	return true;
}

// The password: the first line of --password-file, or asked twice on the terminal.
bool get_password(const Arguments &args, const char *option, const char *what, std::string &pw)
{
	std::string file = args.value(option);
	if (!file.empty()) {
		std::vector<uint8_t> bytes;
		if (!read_input(file.c_str(), bytes))
			return false;
		pw.assign(bytes.begin(), bytes.end());
		// Without a line feed find() gives npos and the whole file is the password; "abc\nnote"
		// gives "abc".
		pw = pw.substr(0, pw.find('\n'));
	} else {
		std::string again;
		std::string prompt = std::string(what) + ": ";
		if (!read_line_no_echo(prompt.c_str(), pw) || !read_line_no_echo("Again: ", again))
			return false;
		if (pw != again) {
			std::fprintf(stderr, "vorn-tool request: the two passwords differ\n");
			return false;
		}
	}
	// Applies to both sources, so an empty first line in a file is refused like an empty answer at
	// the prompt.
	if (pw.empty() || pw.size() > REQUEST_MAX_PASSWORD) {
		std::fprintf(stderr, "vorn-tool request: a password is 1 to %zu bytes\n", REQUEST_MAX_PASSWORD);
		return false;
	}
	return true;
}

// Taking the array by reference keeps its size in the type; with a pointer parameter sizeof would
// give the size of a pointer. Fewer bytes than asked for is a failure.
bool random_salt(UINT8 (&salt)[REQUEST_SALT_SIZE])
{
	if (getrandom(salt, sizeof(salt), 0) == static_cast<ssize_t>(sizeof(salt)))
		return true;
	std::fprintf(stderr, "vorn-tool request: no random bytes for the salt: %s\n", std::strerror(errno));
	return false;
}

// An empty optional means a bad value that has been reported, not an option left out; that case
// gives the default.
std::optional<UINT32> iterations(const Arguments &args)
{
	std::string v = args.value("--iterations");
	if (v.empty())
		return REQUEST_DEFAULT_ITERATIONS;
	char *end = nullptr;
	unsigned long n = std::strtoul(v.c_str(), &end, 10);
	// *end is non-zero when something follows the digits, as in "5000x". The range is tested on
	// the unsigned long, before the cast narrows it.
	if (*end || n < REQUEST_MIN_ITERATIONS || n > REQUEST_MAX_ITERATIONS) {
		std::fprintf(stderr, "vorn-tool request: --iterations is %u to %u\n", REQUEST_MIN_ITERATIONS,
			     REQUEST_MAX_ITERATIONS);
		return std::nullopt;
	}
	return static_cast<UINT32>(n);
}

// ---- The pending request ----------------------------------------------------------------

struct Pending {
	// Indexed by request_slot and, for the proofs below, by request_group. An empty optional is a
	// variable that is not set.
	std::optional<Variable> slot[REQ_SLOTS];
	std::optional<Variable> auth[REQ_GROUPS];

	static Pending read(Target &t)
	{
		Pending p;
		for (unsigned s = 0; s < REQ_SLOTS; s++)
			p.slot[s] = t.read(request_slots[s].name_ascii);
		for (unsigned g = 0; g < REQ_GROUPS; g++)
			p.auth[g] = t.read(request_auth_names_ascii[g]);
		return p;
	}
	// The result points into this object's vectors and owns nothing. It is good only while the
	// Pending lives and its entries are not replaced, so change() asks for a new one after each
	// edit.
	request_input input() const
	{
		request_input in{};
		for (unsigned s = 0; s < REQ_SLOTS; s++)
			if (slot[s])
				in.slots[s] = {true, slot[s]->attributes, slot[s]->data.data(), slot[s]->data.size()};
		for (unsigned g = 0; g < REQ_GROUPS; g++)
			if (auth[g])
				in.auth[g] = {true, auth[g]->attributes, auth[g]->data.data(), auth[g]->data.size()};
		return in;
	}
};

// Sets one variable of the request and signs its group again: the group's pending
// changes stay and the new password covers them all (KeyWarden shows them all).
int change(const Arguments &args, request_slot slot, std::vector<uint8_t> data)
{
	// The target and the iteration count are settled first, so a mistake in the arguments is
	// reported before the user types a password.
	std::unique_ptr<Target> t = open_target(args);
	std::optional<UINT32> iter = iterations(args);
	if (!t || !iter)
		return EXIT_BAD_INPUT;
	Pending p = Pending::read(*t);
	request_group group = request_slots[slot].group;
	// Replaces what was pending in this slot: a second import takes the place of the first one's
	// lists and does not add to them. Other slots of the group keep their values.
	p.slot[slot] = Variable{REQUEST_ATTRIBUTES, std::move(data)};
	std::string pw;
	UINT8 salt[REQUEST_SALT_SIZE];
	if (!get_password(args, "--password-file", "Password of the request (typed again at the next boot)", pw) || !random_salt(salt))
		return EXIT_BAD_INPUT;
	request_auth auth;
	// Has to come after the slot was replaced, since the proof is made over the data p.input()
	// shows at this moment.
	if (!request_make_auth(group, p.input(), reinterpret_cast<const UINT8 *>(pw.data()), pw.size(), salt, *iter,
			       &auth)) {
		std::fprintf(stderr, "vorn-tool request: the proof could not be made\n");
		return EXIT_BAD_INPUT;
	}
	// The struct's bytes are stored as they are, so its memory layout is the format of the
	// variable.
	const auto *a = reinterpret_cast<const uint8_t *>(&auth);
	p.auth[group] = Variable{REQUEST_ATTRIBUTES, std::vector<uint8_t>(a, a + sizeof(auth))};
	// The request must pass KeyWarden's own check before it is written.
	key_request checked;
	const char16_t *where = nullptr;
	// The complete pending set is checked, including what other groups had waiting, so a fault
	// found there also stops this change.
	if (request_fault f = parse_request(p.input(), &checked, &where); f != request_fault::none) {
		std::fprintf(stderr, "vorn-tool request: %s%s%s\n", narrow(request_fault_text(f)).c_str(),
			     where ? " in " : "", where ? narrow(where).c_str() : "");
		return EXIT_BAD_INPUT;
	}
	// The data first, the proof last: a request without its proof is refused whole.
	bool ok = t->write(request_slots[slot].name_ascii, *p.slot[slot]) &&
		  t->write(request_auth_names_ascii[group], *p.auth[group]) && t->save();
	if (!ok)
		return EXIT_BAD_INPUT;
	std::printf("%s requested; confirm it at the next boot with the password\n", request_slots[slot].name_ascii);
	return 0;
}

// Sets *value to 1 for the `on` word and 0 for the `off` word. A non-zero return is the usage
// error's status, which the caller passes on.
int switch_value(const Arguments &args, const char *on, const char *off, int *value)
{
	if (args.positional.size() != 2 || (args.positional[1] != on && args.positional[1] != off)) {
		return cli::usage_error(args.positional[0] + ": give " + on + " or " + off);
	}
	*value = args.positional[1] == on;
	return 0;
}

// One entry of a pending list: printed, or (under --json) added to the array `entries`
// points to.
void print_entry(void *entries, const EFI_GUID &type, const UINT8 *data, size_t size, const EFI_GUID &)
{
	// A null pointer selects plain text; otherwise it is the JSON array to add to.
	auto *out = static_cast<nlohmann::ordered_json *>(entries);
	// Entries of another type than X.509 are shown as SHA-256 digests.
	if (std::memcmp(&type, &EFI_CERT_X509_GUID, sizeof(type)) == 0) {
		x509_description d;
		std::string problem;
		// The names as the other commands print them (RFC 2253); the validity as vorn reads it.
		auto info = varstore::certificate_info(std::span(data, size), &problem);
		// A certificate that cannot be described is left out of both forms of output.
		if (!describe_x509(data, size, &d))
			return;
		// The names from describe_x509() stand in when certificate_info() gives no result.
		const std::string subject = info ? info->subject : d.subject, issuer = info ? info->issuer : d.issuer;
		if (out)
			out->push_back({{"type", "x509"},
					{"subject", subject},
					{"issuer", issuer},
					{"not_before", d.not_before},
					{"not_after", d.not_after}});
		else
			std::printf("  certificate subject %s\n              issuer %s\n              valid %s to %s\n",
				    subject.c_str(), issuer.c_str(), d.not_before, d.not_after);
		return;
	}
	if (out)
		out->push_back({{"type", "sha256"}, {"digest", hex(data, size)}});
	else
		std::printf("  sha256 %s\n", hex(data, size).c_str());
}

int list(const Arguments &args)
{
	std::unique_ptr<Target> t = open_target(args);
	if (!t)
		return EXIT_BAD_INPUT;
	const bool json = cli::json();
	Pending p = Pending::read(*t);
	key_request checked;
	const char16_t *where = nullptr;
	// The fault steers the rest: nothing pending ends here, a refused request is listed by name,
	// attributes and size, and an accepted one is decoded in full.
	request_fault f = parse_request(p.input(), &checked, &where);
	nlohmann::ordered_json out;
	if (f == request_fault::nothing_pending) {
		if (json)
			cli::print_json({{"pending", false}, {"exit_status", 0}});
		else
			std::printf("no key change is pending\n");
		return 0;
	}
	out["pending"] = true;
	out["variables"] = nlohmann::ordered_json::array();
	for (unsigned s = 0; s < REQ_SLOTS; s++) {
		if (!p.slot[s])
			continue;
		const Variable &v = *p.slot[s];
		nlohmann::ordered_json jv = {
			{"name", request_slots[s].name_ascii}, {"attributes", v.attributes}, {"size", v.data.size()}};
		if (!json)
			std::printf("%s (attributes 0x%x, %zu bytes)\n", request_slots[s].name_ascii, v.attributes,
				    v.data.size());
		// The contents are decoded only after the check passed, because the reads below, data[0]
		// and the word at offset 8, do not test the size themselves.
		if (f == request_fault::none) {
			switch (request_slots[s].payload) {
			case request_payload::lists:
				jv["entries"] = nlohmann::ordered_json::array();
				for_each_request_entry(v.data.data(), v.data.size(), print_entry, json ? &jv["entries"] : nullptr);
				break;
			case request_payload::state_byte:
				jv["value"] = v.data[0];
				if (!json)
					std::printf("  %u\n", v.data[0]);
				break;
			case request_payload::password: {
				// A zero in the little-endian 32-bit word at offset 8 marks a record that clears
				// the password.
				const bool clear = vorn::load_le32(v.data.data() + 8) == 0;
				jv["password"] = clear ? "clear" : "new";
				if (!json)
					std::printf("  %s\n", clear ? "clear the KeyWarden password" : "a new KeyWarden password");
				break;
			}
			}
		}
		out["variables"].push_back(std::move(jv));
	}
	out["proofs"] = nlohmann::ordered_json::array();
	// `checked` is used only when parse_request() found no fault.
	for (unsigned g = 0; g < REQ_GROUPS; g++)
		if (p.auth[g] && f == request_fault::none) {
			out["proofs"].push_back({{"name", request_auth_names_ascii[g]},
						 {"version", checked.auth[g].version},
						 {"iterations", checked.auth[g].iterations}});
			if (!json)
				std::printf("%s: format version %u, PBKDF2-HMAC-SHA-256, %u iterations\n",
					    request_auth_names_ascii[g], checked.auth[g].version, checked.auth[g].iterations);
		}
	// An empty string means the request was accepted; the exit status and both forms of output
	// depend on that.
	const std::string refusal = f == request_fault::none
					    ? std::string()
					    : narrow(request_fault_text(f)) + (where ? " in " + narrow(where) : std::string());
	const int rc = refusal.empty() ? 0 : EXIT_REFUSED;
	if (json) {
		out["refused_by_keywarden"] = !refusal.empty();
		if (!refusal.empty())
			out["refusal"] = refusal;
		out["exit_status"] = rc;
		cli::print_json(out);
	} else if (!refusal.empty()) {
		std::printf("KeyWarden will refuse this request: %s\n", refusal.c_str());
	}
	return rc;
}

int cancel(const Arguments &args)
{
	std::unique_ptr<Target> t = open_target(args);
	if (!t)
		return EXIT_BAD_INPUT;
	bool ok = true;
	// The proofs first: what is left without them is refused whole.
	for (unsigned g = 0; g < REQ_GROUPS; g++)
		ok = t->remove(request_auth_names_ascii[g]) && ok;
	// remove() stands before && so that one failure does not keep the remaining variables from
	// being tried.
	for (unsigned s = 0; s < REQ_SLOTS; s++)
		ok = t->remove(request_slots[s].name_ascii) && ok;
	// After a failed removal save() is not called, so a store file stays as it was.
	return ok && t->save() ? 0 : EXIT_BAD_INPUT;
}

int result(const Arguments &args)
{
	std::unique_ptr<Target> t = open_target(args);
	if (!t)
		return EXIT_BAD_INPUT;
	std::optional<Variable> v = t->read(narrow(KEYWARDEN_RESULT_NAME));
	const std::string text = v ? std::string(v->data.begin(), v->data.end()) : std::string();
	// rfind() at position 0 is a prefix test: text starting with "applied" gives 0, while "not
	// applied" or a missing variable gives EXIT_REFUSED.
	const int rc = v && text.rfind("applied", 0) == 0 ? 0 : EXIT_REFUSED;
	if (cli::json()) {
		std::string outcome = text;
		// Line feeds at the end belong to the text form and are dropped from the JSON string.
		while (!outcome.empty() && outcome.back() == '\n')
			outcome.pop_back();
		// null means no outcome was recorded, which a script can tell from an empty one.
		cli::print_json({{"outcome", v ? nlohmann::ordered_json(outcome) : nlohmann::ordered_json(nullptr)},
				 {"applied", rc == 0},
				 {"exit_status", rc}});
		return rc;
	}
	if (!v) {
		std::printf("no outcome recorded\n");
		return EXIT_REFUSED;
	}
	std::printf("%s", text.c_str());
	if (text.empty() || text.back() != '\n')
		std::printf("\n");
	return rc;
}

} // namespace

int cmd_request(const Subcommand &self, const Arguments &args)
{
	if (args.positional.empty())
		return subcommand_usage(self, stderr);
	const std::string &action = args.positional[0];
	// The actions that change variables print plain text and may prompt, so --json is turned down
	// before anything is read or written.
	if (cli::json() && action != "list" && action != "result")
		return cli::usage_error("--json goes with list or result");
	std::vector<uint8_t> lists;
	if (action == "import" || action == "delete" || action == "revoke") {
		if (!collect_lists(args, 1, lists))
			return EXIT_BAD_INPUT;
		// import, delete and revoke build their lists the same way; only the slot differs. --undo
		// has an effect with revoke alone.
		request_slot slot = action == "import" ? REQ_MOK_NEW : action == "delete" ? REQ_MOK_DEL : REQ_MOKX_NEW;
		if (action == "revoke" && args.has("--undo"))
			slot = REQ_MOKX_DEL;
		return change(args, slot, lists);
	}
	if (action == "sb-state" || action == "db-state") {
		int value = 0;
		if (action == "sb-state") {
			// The word "off" is passed as the `on` argument: "sb-state off" stores 1 and "sb-state
			// on" stores 0. db-state works likewise, with "ignore" storing 1.
			if (int rc = switch_value(args, "off", "on", &value))
				return rc;
			return change(args, REQ_MOK_SB, {static_cast<uint8_t>(value)});
		}
		if (int rc = switch_value(args, "ignore", "use", &value))
			return rc;
		return change(args, REQ_MOK_DB, {static_cast<uint8_t>(value)});
	}
	if (action == "password") {
		std::string pw;
		UINT8 salt[REQUEST_SALT_SIZE];
		std::optional<UINT32> iter = iterations(args);
		request_password_record rec;
		// Clearing asks for no new password, but change() still asks for the request password that
		// signs it.
		if (args.has("--clear")) {
			request_make_password_record(nullptr, 0, salt, 0, &rec);
		} else {
			// This password becomes the payload. change() then asks for a second one for the proof
			// and draws a separate salt for it.
			if (!iter || !get_password(args, "--new-password-file", "New KeyWarden password", pw) || !random_salt(salt) ||
			    !request_make_password_record(reinterpret_cast<const UINT8 *>(pw.data()), pw.size(), salt, *iter,
							  &rec))
				return EXIT_BAD_INPUT;
		}
		const auto *r = reinterpret_cast<const uint8_t *>(&rec);
		return change(args, REQ_MOK_PW, std::vector<uint8_t>(r, r + sizeof(rec)));
	}
	if (action == "list")
		return list(args);
	if (action == "cancel")
		return cancel(args);
	if (action == "result")
		return result(args);
	return cli::usage_error("unknown action '" + action + "'");
}

} // namespace vorn_tool
