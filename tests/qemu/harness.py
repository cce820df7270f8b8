# SPDX-License-Identifier: BSD-2-Clause
"""Runs the built image on real firmware: Debian's OVMF in QEMU (TCG, no KVM), with the
console read from the serial port, where OVMF mirrors it with ANSI terminal sequences.

A Machine owns its QEMU process and the copy of the variable file it boots with; the
variable file can be prepared before the run and read back after it with vorn-varstore.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

# The firmware files the build found (cmake/ovmf.cmake), set by use_build(): OVMF's code
# with and without Secure Boot, its variable stores (empty, and with the snakeoil keys
# enrolled), and the snakeoil key and certificate.
FIRMWARE = {}
SNAKEOIL_KEY = None
SNAKEOIL_CERT = None
SNAKEOIL_PASSWORD = "snakeoil"

VORN_GUID = "605DAB50-E046-4300-ABB6-3DD810DD8B23"

# ESC [ parameters intermediates final, and the two-character escapes.
_ANSI = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b[@-Z\\-_]")


def time_scale():
    """How many times longer than on an idle machine a wait may take now: the value of
    VORN_QEMU_TIME_SCALE when it is set, else the runnable load over the last minute
    per core this process may run on (a run pinned with taskset has only those), at
    least 1. QEMU's TCG runs as fast as the cores it gets, so three runnable processes
    per core run a guest about three times slower."""
    env = os.environ.get("VORN_QEMU_TIME_SCALE")
    if env:
        return max(1.0, float(env))
    try:
        load = os.getloadavg()[0]
        cores = len(os.sched_getaffinity(0))
    except (OSError, AttributeError):
        return 1.0
    return max(1.0, load / max(cores, 1))


class ConsoleCleaner:
    """Turns the serial byte stream into plain text, also when a terminal sequence is
    split across two reads."""

    def __init__(self):
        self._pending = b""

    def feed(self, data):
        data = self._pending + data
        # Hold back an escape sequence that has not ended yet.
        cut = data.rfind(b"\x1b")
        if cut >= 0 and not _ANSI.match(data, cut):
            if len(data) - cut < 32:
                self._pending = data[cut:]
                data = data[:cut]
            else:
                self._pending = b""
        else:
            self._pending = b""
        text = _ANSI.sub(b"", data).replace(b"\r", b"")
        return text.decode("utf-8", errors="replace")


def use_build(build):
    """Takes the firmware files from the build directory `build`, where CMake wrote the
    ones it found (tests/qemu/firmware.json)."""
    global SNAKEOIL_KEY, SNAKEOIL_CERT
    with open(os.path.join(build, "tests", "qemu", "firmware.json")) as f:
        FIRMWARE.update(json.load(f))
    SNAKEOIL_KEY = FIRMWARE["snakeoil_key"]
    SNAKEOIL_CERT = FIRMWARE["snakeoil_cert"]


# What differs between the two machines: QEMU's program and machine, the firmware files
# (keys of FIRMWARE), the TPM's device, the boot disk's place in the firmware's device
# paths, the memory size (MiB; AAVMF wants more than OVMF), the objdump and objcopy
# that read and change the machine's images (the host's own do not know the AArch64
# ones; the cross toolchain that built them does), and whether the firmware's writes
# after a failed boot option are waited for before the machine is stopped. x64: q35
# with OVMF (Secure Boot needs SMM there); aa64: virt with AAVMF, whose one code file
# serves both modes.
ARCHES = {
    "x64": {"qemu": "qemu-system-x86_64", "code": "code", "code_secboot": "code_secboot",
            "vars": "vars", "vars_snakeoil": "vars_snakeoil", "tpm_device": "tpm-tis",
            "disk_path": "Pci(0x2,0x0)", "memory": 256, "objdump": "objdump",
            "objcopy": "objcopy", "settle_before_stop": False},
    "aa64": {"qemu": "qemu-system-aarch64", "code": "aa64_code",
             "code_secboot": "aa64_code_snakeoil", "vars": "aa64_vars",
             "vars_snakeoil": "aa64_vars_snakeoil", "tpm_device": "tpm-tis-device",
             "disk_path": "Pci(0x1,0x0)", "memory": 512, "objdump": "aarch64-linux-gnu-objdump",
             "objcopy": "aarch64-linux-gnu-objcopy", "settle_before_stop": True},
}


# What a run on one machine needs: the programs of that machine, of signing and of the
# boot volume (tests/qemu/boot_volume.py), and python3 itself.
def required_programs(arch="x64"):
    return [ARCHES[arch]["qemu"], "sbsign", "sbverify", "openssl", "mkfs.vfat", "mcopy", "mmd",
            "sfdisk", "python3"]


# The firmware files' packages, by machine.
FIRMWARE_PACKAGES = {"x64": "ovmf", "aa64": "qemu-efi-aarch64"}


def debian_packages():
    """The package of each program in scripts/packages.txt, which make check and make
    demo install."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                         "packages.txt")
    packages = {}
    with open(table) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            for program in words[2:]:
                packages[program] = words[0]
    return packages


def have_tools(arch="x64"):
    """What a run on `arch` needs and is missing here: each program with the Debian
    package that supplies it, and the firmware files with theirs."""
    a = ARCHES[arch]
    packages = debian_packages()
    missing = [f"{t} (Debian package {packages.get(t, 'unknown')})"
               for t in required_programs(arch) if shutil.which(t) is None]
    for name in (a["code"], a["code_secboot"], a["vars"], a["vars_snakeoil"], "snakeoil_key",
                 "snakeoil_cert"):
        if not os.path.exists(FIRMWARE[name]):
            package = FIRMWARE_PACKAGES["aa64" if name.startswith("aa64") else "x64"]
            missing.append(f"{FIRMWARE[name]} (Debian package {package})")
    # Images are signed with OVMF's snakeoil key: AAVMF's store must trust the same one.
    if arch == "aa64" and not missing:
        cert = FIRMWARE.get("aa64_snakeoil_cert", "")
        if not os.path.exists(cert):
            missing.append(cert or "AAVMF's snakeoil certificate")
        else:
            with open(cert, "rb") as a, open(SNAKEOIL_CERT, "rb") as b:
                if a.read() != b.read():
                    missing.append(cert + " (the same snakeoil certificate as OVMF's)")
    return missing


def sign_image(src, dst, workdir, key=None, cert=None):
    """Signs `src` with the snakeoil key enrolled in OVMF's test variable file, or with
    another key and its certificate (PEM), and checks the signature with sbverify before
    it is used."""
    if key is None:
        key, cert = os.path.join(workdir, "snakeoil-plain.key"), SNAKEOIL_CERT
        if not os.path.exists(key):
            subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin",
                            "pass:" + SNAKEOIL_PASSWORD, "-out", key], check=True,
                           capture_output=True)
    subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", dst, src],
                   check=True, capture_output=True)
    subprocess.run(["sbverify", "--cert", cert, dst], check=True, capture_output=True)
    return dst


def make_signing_key(workdir, name, subject, newkey=("rsa:2048",), digest="sha256"):
    """A new key and its self-signed certificate, made with the openssl command line:
    (key file, PEM certificate file, DER certificate bytes). `newkey` is the key's
    -newkey argument and its -pkeyopt options (an RSA-2048 key by default)."""
    key = os.path.join(workdir, name + ".key")
    cert = os.path.join(workdir, name + ".pem")
    options = [newkey[0]] + [word for opt in newkey[1:] for word in ("-pkeyopt", opt)]
    subprocess.run(["openssl", "req", "-x509", "-newkey", *options, "-nodes", "-" + digest,
                    "-days", "3650", "-subj", subject, "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return key, cert, der


class Varstore:
    """vorn-varstore on one variable file."""

    def __init__(self, tool, path):
        self.tool, self.path = tool, path

    def run(self, *args, check=True):
        return subprocess.run([self.tool, args[0], self.path, *args[1:]], check=check,
                              capture_output=True, text=True)

    def set(self, name, hexdata, guid="global", attrs=7):
        self.run("set", name, "--guid", guid, "--attrs", str(attrs), "--hex", hexdata)

    def set_bytes(self, name, data, guid="global", attrs=7):
        """Like set, from bytes of any length (passed through a file, not the command line)."""
        path = self.path + "." + name + ".data"
        with open(path, "wb") as f:
            f.write(data)
        try:
            self.run("set", name, "--guid", guid, "--attrs", str(attrs), "--file", path)
        finally:
            os.unlink(path)

    def get(self, name, guid="global"):
        """The variable's data as hex, or None if it is not there."""
        r = self.run("get", name, "--guid", guid, check=False)
        if r.returncode == 1:  # not found
            return None
        if r.returncode != 0:
            raise RuntimeError(f"vorn-varstore get {name}: {r.stderr.strip()}")
        return r.stdout.strip()

    def names(self):
        return [line.split(" ")[0] for line in self.run("list").stdout.splitlines()]


class Tpm:
    """A software TPM 2.0 (swtpm) for one machine, reached through a socket in workdir."""

    def __init__(self, workdir):
        self.state = os.path.join(workdir, "tpm")
        self.socket = os.path.join(workdir, "swtpm.sock")
        self.proc = None

    def start(self):
        os.makedirs(self.state, exist_ok=True)
        # A socket left by an earlier run of this TPM must not pass for the new one's.
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        with open(os.path.join(self.state, "swtpm.log"), "ab") as log:
            self.proc = subprocess.Popen(
                ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.state}",
                 "--ctrl", f"type=unixio,path={self.socket}", "--flags", "startup-clear"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 10 * time_scale()
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("swtpm did not start")
            time.sleep(0.05)

    def qemu_args(self, device="tpm-tis"):
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", f"{device},tpmdev=tpm0"]

    def stop(self):
        # swtpm ends by itself when QEMU closes the connection.
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                self.proc.wait()


class Machine:
    """One QEMU machine: q35 with OVMF (arch "x64") or virt with AAVMF ("aa64"), Secure
    Boot on or off, one boot disk, the architecture's memory size unless `memory` (MiB)
    gives another."""

    def __init__(self, workdir, disk, secure_boot, vars_template=None, echo=None,
                 extra_args=(), tpm=False, arch="x64", memory=None):
        self.workdir = workdir
        self.arch = ARCHES[arch]
        self.memory = memory or self.arch["memory"]
        self.tpm = Tpm(workdir) if tpm else None
        self.disk = disk
        self.secure_boot = secure_boot
        self.echo = echo
        self.extra_args = list(extra_args)
        if vars_template is None:
            vars_template = FIRMWARE[self.arch["vars_snakeoil" if secure_boot else "vars"]]
        self.vars = os.path.join(workdir, "vars.fd")
        if not os.path.exists(self.vars):
            shutil.copyfile(vars_template, self.vars)
        self.proc = None
        self.text = ""
        self._cond = threading.Condition()
        self._reader = None
        self.started_at = None
        # (length of the console text, host's time, QEMU's processor time in ns) after
        # each piece of console output: when a line came, by the clock and by the
        # processor time QEMU had used, which a loaded host disturbs far less.
        self.arrivals = []

    def command(self):
        code = FIRMWARE[self.arch["code_secboot" if self.secure_boot else "code"]]
        if self.arch["qemu"] == "qemu-system-aarch64":
            # A core with the ARMv8 SHA-1 and SHA-2 instructions, which vorn's libcrypto
            # picks at run time.
            cmd = [self.arch["qemu"], "-machine", "virt", "-cpu", "cortex-a72", "-m", str(self.memory)]
        else:
            machine = "q35,smm=on" if self.secure_boot else "q35"
            cmd = [self.arch["qemu"], "-machine", machine, "-m", str(self.memory)]
            if self.secure_boot:
                cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
        cmd += ["-accel", "tcg", "-display", "none", "-no-reboot", "-nic", "none",
                "-monitor", "none", "-serial", "stdio"]
        cmd += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                "-drive", f"if=pflash,format=raw,unit=1,file={self.vars}",
                "-drive", f"file={self.disk},format=raw,if=virtio"]
        if self.tpm:
            cmd += self.tpm.qemu_args(self.arch["tpm_device"])
        return cmd + self.extra_args

    def start(self):
        if self.tpm:
            self.tpm.start()
        self.started_at = time.monotonic()
        # QEMU's own messages go to a log beside the variable file, not into the console.
        # The serial port's input is ours: send() types on the firmware's console.
        with open(os.path.join(self.workdir, "qemu.log"), "ab") as log:
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=log)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        cleaner = ConsoleCleaner()
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            text = cleaner.feed(chunk)
            now, cpu = time.monotonic(), self._cpu_ns()
            with self._cond:
                self.text += text
                self.arrivals.append((len(self.text), now, cpu))
                if self.echo and text:
                    self.echo(text)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def screendump(self, png):
        """The graphical console as a person sees it, saved as a PNG through a monitor of
        its own on a socket in the working directory (added to the command for this
        machine's next start by with_screen()). Returns the file's path."""
        sock = os.path.join(self.workdir, "monitor.sock")
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10 * time_scale())
            s.connect(sock)

            def prompt():
                seen = b""
                while b"(qemu)" not in seen:
                    chunk = s.recv(4096)
                    if not chunk:
                        raise RuntimeError("QEMU's monitor closed")
                    seen += chunk
            prompt()  # after the banner
            s.sendall(f"screendump {png} -f png\n".encode())
            prompt()  # the command's echo, then the next prompt once the file is written
        return png

    def with_screen(self):
        """Adds the monitor screendump() talks to."""
        sock = os.path.join(self.workdir, "monitor.sock")
        self.extra_args += ["-monitor", f"unix:{sock},server,nowait"]
        return self

    def _cpu_ns(self):
        """The processor time all of QEMU's threads have used so far (ns), or None."""
        total = 0
        try:
            tasks = os.listdir(f"/proc/{self.proc.pid}/task")
        except OSError:
            return None
        for tid in tasks:
            try:
                with open(f"/proc/{self.proc.pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue  # a thread that ended
        return total

    def arrival(self, offset):
        """(host's time, QEMU's processor time in ns) of the console output that held
        text offset `offset`."""
        with self._cond:
            for end, now, cpu in self.arrivals:
                if end > offset:
                    return now, cpu
        return None, None

    def send(self, keys):
        """Types `keys` on the serial console ("\r" is the Enter key)."""
        self.proc.stdin.write(keys.encode())
        self.proc.stdin.flush()

    def mute(self):
        """Stops echoing the console; returns once no echo is under way."""
        with self._cond:
            self.echo = None

    def elapsed(self):
        return time.monotonic() - self.started_at

    def diagnostics(self):
        """The ends of QEMU's own log and of the TPM's, for a failure report."""
        out = []
        logs = [os.path.join(self.workdir, "qemu.log")]
        if self.tpm:
            logs.append(os.path.join(self.tpm.state, "swtpm.log"))
        for path in logs:
            try:
                with open(path, errors="replace") as f:
                    tail = f.read()[-2000:]
            except OSError:
                continue
            if tail.strip():
                out.append(f"--- {os.path.basename(path)} ---\n{tail.rstrip()}")
        alive = self.proc is not None and self.proc.poll() is None
        out.append(f"QEMU {'still running' if alive else 'ended'} after {self.elapsed():.0f} s")
        return "\n".join(out)

    def wait_for(self, pattern, timeout, start=0, flags=0):
        """Waits until `pattern` (a regular expression) appears in the console text after
        offset `start`; returns the match, or None at the time limit or when QEMU ended.
        The limit is `timeout` scaled by the machine's load (time_scale()), counted
        again from the last console output while the console makes progress, up to
        three times the scaled limit in all."""
        rx = re.compile(pattern, flags)
        limit = timeout * time_scale()
        now = time.monotonic()
        deadline, cap = now + limit, now + 3 * limit
        seen = -1
        with self._cond:
            while True:
                m = rx.search(self.text, start)
                if m:
                    return m
                if len(self.text) != seen:
                    seen = len(self.text)
                    deadline = min(cap, max(deadline, time.monotonic() + limit))
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.5))

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout * time_scale())
        except subprocess.TimeoutExpired:
            return None

    def _settle(self):
        """After a failed boot option AAVMF writes variables before it loads the next
        option, and for some writes erases its whole variable block and programs it
        again: a machine stopped in between leaves a torn store, whatever wrote it. So
        after a failed start from a disk its next "BdsDxe: loading" or "starting" line
        is waited for (bounded). A failed network option is left alone: the firmware's
        next line can be long in coming, and no scenario reads the store after one."""
        if not self.arch["settle_before_stop"] or self._reader is None:
            return
        last = None
        for last in re.finditer(r"BdsDxe: (loading|starting|failed to (?:load|start)) [^\n]*\n", self.text):
            pass
        if last is not None and last.group(1).startswith("failed") and "MAC(" not in last.group(0):
            self.wait_for(r"BdsDxe: (?:loading|starting) ", 10, last.end())

    def stop(self):
        """Ends this machine's QEMU (it flushes the variable file as it exits)."""
        if self.proc and self.proc.poll() is None:
            self._settle()
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._reader:
            self._reader.join(5)
        if self.tpm:
            self.tpm.stop()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


# ---- What the firmware's boot manager prints around a boot option -------------------

def boot_start(machine, timeout, start=0):
    """The match of the boot manager's line for starting the option from our disk."""
    return machine.wait_for(r'BdsDxe: starting (Boot[0-9A-F]{4}) "([^"\n]*)" from ([^\n]*)\n',
                            timeout, start)


def boot_outcome(machine, started, timeout):
    """After the boot manager started an option: its next line, which tells whether the
    image returned (it goes on with another option) or failed to start."""
    return machine.wait_for(r"BdsDxe: (?:loading|failed to (?:load|start)) [^\n]*\n", timeout,
                            started.end())
