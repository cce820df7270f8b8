#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
# The command-line conventions vorn-tool and vorn-varstore share, as one table of
# invocations: each row a command line, its exit status, a fragment of standard output
# or standard error, and whether the output is JSON. Then what a table cannot say: "-"
# as standard input against the file itself, --json results against the text ones,
# certificate names against the openssl command line, and the bash completions run
# under bash against the tools' own option lists.
#
# usage: cli.test.py VORN_TOOL VORN_VARSTORE COMPLETIONS_DIR TEST_IMAGE_EFI SBAT_IMAGE_EFI OVMF_VARS
# (TEST_IMAGE_EFI an unsigned image without .sbat, SBAT_IMAGE_EFI an unsigned one with it)

import json
import re
import os
import shutil
import subprocess
import sys
import tempfile

tool, varstore, completions, image, sbat_image, ovmf_vars = map(os.path.abspath, sys.argv[1:7])
work = tempfile.mkdtemp(prefix="vorn-cli-test.")
failures = []
checked = 0


def run(argv, stdin=None):
    return subprocess.run(argv, input=stdin, capture_output=True, timeout=120)


def check(ok, what):
    global checked
    checked += 1
    if not ok:
        failures.append(what)


def json_of(argv, stdin=None):
    """The JSON a command prints, or {} (a failed check) when it prints none."""
    r = run(argv, stdin)
    try:
        return json.loads(r.stdout)
    except ValueError:
        check(False, f"{' '.join(argv)} printed no JSON: {r.stdout[:200]!r} {r.stderr[:200]!r}")
        return {}


def q(*argv):
    r = run(list(argv))
    if r.returncode != 0:
        raise SystemExit(f"set-up failed: {' '.join(argv)}: {r.stderr.decode(errors='replace')}")
    return r


try:
    # ---- Fixtures --------------------------------------------------------------------
    vars_fd = os.path.join(work, "vars.fd")
    shutil.copy(ovmf_vars, vars_fd)
    q(varstore, "set", vars_fd, "Note", "--guid", "vorn", "--string", "hello")
    with open(os.path.join(work, "hash.bin"), "wb") as f:
        f.write(os.urandom(32))
    q("sbsiglist", "--owner", "4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f", "--type", "sha256",
      "--output", os.path.join(work, "one.esl"), os.path.join(work, "hash.bin"))
    os.mkdir(os.path.join(work, "dir"))
    with open(os.path.join(work, "sbat.csv"), "w") as f:
        f.write("sbat,1,SBAT Version,sbat,1,https://example.invalid/sbat\n")
    W = work + "/"

    # ---- The table -------------------------------------------------------------------
    # TOOL | ARGUMENTS (@ is the work directory) | STATUS | STREAM | FRAGMENT | JSON
    # STREAM: out or err, where FRAGMENT must be; with JSON, the other stream is empty and
    # FRAGMENT is "code=CODE" for an error object, or a key the result object holds.
    T, V = tool, varstore
    table = [
        # version and help, in both tools
        (T, "--version", 0, "out", "vorn-tool ", False),
        (V, "-V", 0, "out", "vorn-varstore ", False),
        (T, "--help", 0, "out", "usage: vorn-tool", False),
        (V, "help", 0, "out", "usage: vorn-varstore", False),
        (T, "hash @x.efi --help", 0, "out", "usage: vorn-tool hash", False),
        (V, "list @vars.fd -h", 0, "out", "usage: vorn-varstore", False),
        (T, "--help", 0, "out", "any prefix that names it alone", False),
        (V, "--help", 0, "out", "any prefix that names it alone", False),
        # usage errors: one form (command: message, usage line, where help is), status 2
        (T, "", 2, "err", "Try 'vorn-tool --help' for more information.", False),
        (V, "", 2, "err", "Try 'vorn-varstore --help' for more information.", False),
        (T, "frobnicate", 2, "err", "vorn-tool: unknown command 'frobnicate'", False),
        (V, "frobnicate @vars.fd", 2, "err", "vorn-varstore: unknown command 'frobnicate'", False),
        (T, "hash", 2, "err", "vorn-tool hash: missing or extra operands", False),
        (V, "list", 2, "err", "vorn-varstore list: missing or extra operands", False),
        (T, "hash @x.efi --nonsense", 2, "err", "usage: vorn-tool hash FILE", False),
        (V, "list @vars.fd --nonsense", 2, "err", "usage: vorn-varstore list VARS", False),
        (T, "verify @x.efi --nonsense", 2, "err", "Try 'vorn-tool verify --help' for more information.", False),
        (V, "get @vars.fd PK --nonsense", 2, "err", "Try 'vorn-varstore get --help' for more information.", False),
        (T, "hash @x.efi -hx", 2, "err", "unknown option '-x'", False),
        (V, "list @vars.fd -hx", 2, "err", "unknown option '-x'", False),
        (T, "hash @x.efi --json=yes", 2, "err", "--json takes no value", False),
        (V, "list @vars.fd --all=yes", 2, "err", "--all takes no value", False),
        (T, "verify @x.efi --db", 2, "err", "--db needs a file", False),
        (V, "get @vars.fd PK --guid", 2, "err", "--guid needs a value", False),
        (T, "make-addon --sbat @sbat.csv --db @one.esl -o", 2, "err", "-o (--output) needs a file", False),
        # one prefix rule: a prefix naming one option stands for it, an ambiguous one is
        # refused with the options it could mean
        (T, "verify @x.efi --v", 2, "err", "option '--v' is ambiguous (--vars, --vendor-cert, --vendor-dbx, --verbose)", False),
        (T, "predict --pcr @x", 2, "err", "option '--pcr' is ambiguous (--pcr-values, --pcrs)", False),
        (V, "boot-entry @vars.fd --d x", 2, "err", "option '--d' is ambiguous (--data-hex, --description, --disk)", False),
        (T, "hash @x.efi --js", 0, "out", "digests", True),
        (V, "list @vars.fd --js", 0, "out", "[]", True),
        (V, "get @vars.fd Note --gu=vorn", 0, "out", "680065006c006c006f00", False),
        # "--opt value", "--opt=value", options before the operands, "--" ending them
        (V, "get --guid vorn @vars.fd Note", 0, "out", "680065006c006c006f00", False),
        (V, "get @vars.fd --guid=vorn Note", 0, "out", "680065006c006c006f00", False),
        (T, "hash --json @x.efi", 0, "out", "digests", True),
        (T, "hash -- --json", 3, "err", "cannot read --json", False),
        (V, "get @vars.fd -- --guid", 1, "err", "--guid-8BE4DF61-93CA-11D2-AA0D-00E098032B8C: not found", False),
        # once each, but for the list options
        (T, "verify @x.efi --vars @vars.fd --vars @vars.fd", 2, "err", "--vars given more than once", False),
        (T, "hash @x.efi --json --json", 2, "code=usage", "", True),
        (V, "list @vars.fd --all --all", 2, "err", "--all given more than once", False),
        (T, "verify @x.efi --db @one.esl --db @one.esl", 1, "out", "Security Policy Violation", False),
        # -o/--output (and vorn-varstore's --out), "-" as standard output
        (V, "get @vars.fd Note --guid vorn -o @note.bin", 0, "err", "", False),
        (V, "get @vars.fd Note --guid vorn --output=@note2.bin", 0, "err", "", False),
        (V, "get @vars.fd Note --guid vorn --out @note3.bin", 0, "err", "", False),
        (V, "get @vars.fd Note --guid vorn -o -", 0, "out", "h\0e\0l\0l\0o\0", False),
        (T, "make-addon --sbat @sbat.csv --db @one.esl -o @addon.efi", 0, "err", "", False),
        (T, "make-addon --sbat @sbat.csv --db @one.esl --output=-", 0, "out", "MZ", False),
        # "-" as the store to write back is refused: the store is read and then replaced
        (V, "set - X --hex 00", 2, "err", "the store is written back: give its file, not -", False),
        # under --json, every error is one object on standard output, with the status it
        # has without --json, whether --json comes before or after the fault
        (T, "hash @missing.efi --json", 3, "code=bad-input", "", True),
        (T, "hash @dir --json", 3, "code=bad-input", "", True),
        (T, "hash --json @x.efi --nonsense", 2, "code=usage", "", True),
        (T, "hash --nonsense @x.efi --json", 2, "code=usage", "", True),
        (T, "header --json", 2, "code=usage", "", True),
        (T, "sbat @x.efi --json", 1, "code=no-sbat-section", "", True),
        (T, "levels @x.efi --json", 3, "code=bad-input", "", True),
        (T, "verify @x.efi --as nothing --json", 2, "code=usage", "", True),
        (T, "verify @x.efi --vars @vars.fd --efivars @dir --json", 2, "code=usage", "", True),
        (T, "verify @x.efi --db @dir --json", 3, "code=bad-input", "", True),
        (T, "predict --pcrs 5 --json", 2, "code=usage", "", True),
        (T, "predict --eventlog @missing.log --json", 3, "code=bad-input", "", True),
        (T, "status --efivars @missing --json", 3, "code=bad-input", "", True),
        (V, "list @missing.fd --json", 3, "code=bad-input", "", True),
        (V, "get @vars.fd NoSuch --decode --json", 1, "code=not-found", "", True),
        (V, "get @vars.fd Note --guid vorn --decode --json", 3, "code=bad-input", "", True),
        (V, "get @vars.fd Note --json", 2, "code=usage", "", True),
        (V, "list @vars.fd --json --frobnicate", 2, "code=usage", "", True),
        # results under --json
        (T, "header @x.efi --json", 0, "out", "sections", True),
        (T, "levels --json", 0, "out", "automatic", True),
        (T, "sbat @sbat.efi --json", 0, "out", "records", True),
        (T, "verify @x.efi --json", 1, "out", "verdict", True),
        (T, "predict --vars @vars.fd --json", 1, "out", "reason", True),
        # without --json the same faults are text on standard error
        (T, "hash @missing.efi", 3, "err", "vorn-tool: cannot read ", False),
        (T, "sbat @x.efi", 1, "err", "has no .sbat section", False),
        (V, "get @vars.fd NoSuch", 1, "err", "vorn-varstore: NoSuch-8BE4DF61-93CA-11D2-AA0D-00E098032B8C: not found", False),
    ]
    shutil.copy(image, os.path.join(work, "x.efi"))
    shutil.copy(sbat_image, os.path.join(work, "sbat.efi"))
    for program, args, status, stream, fragment, is_json in table:
        argv = [program] + [a.replace("@", W) if a.startswith("@") or "=@" in a else a
                            for a in args.split()]
        argv = [a.replace("=@", "=" + W) for a in argv]
        r = run(argv)
        out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
        name = f"{os.path.basename(program)} {args}"
        check(r.returncode == status, f"{name}: exit {r.returncode}, not {status}: {out}{err}")
        if is_json:
            try:
                value = json.loads(out)
            except ValueError:
                check(False, f"{name}: not JSON: {out!r} {err!r}")
                continue
            if stream.startswith("code="):
                error = value.get("error", {}) if isinstance(value, dict) else {}
                check(error.get("code") == stream[5:] and error.get("message")
                      and value.get("exit_status") == status, f"{name}: error object {value}")
                check(err == "", f"{name}: wrote on standard error under --json: {err}")
            elif fragment == "[]":
                check(isinstance(value, list) and value, f"{name}: not a JSON array: {value}")
            else:
                check(fragment in value, f"{name}: {fragment!r} not in {value}")
        else:
            check(fragment in (out if stream == "out" else err),
                  f"{name}: {fragment!r} not on standard {stream}ut" if stream == "out"
                  else f"{name}: {fragment!r} not on standard error: {err!r}")
            if fragment == "" and stream == "err":
                check(err == "", f"{name}: said {err!r}")
    for n in ("note.bin", "note2.bin", "note3.bin"):
        with open(os.path.join(work, n), "rb") as f:
            check(f.read() == "hello".encode("utf-16-le"), f"get -o wrote a wrong {n}")

    # ---- "-" as standard input gives what the file gives -----------------------------
    with open(image, "rb") as f:
        image_bytes = f.read()
    check(run([tool, "hash", "-"], image_bytes).stdout == run([tool, "hash", image]).stdout,
          "hash - differs from hash FILE")
    with open(vars_fd, "rb") as f:
        store = f.read()
    check(run([varstore, "list", "-"], store).stdout == run([varstore, "list", vars_fd]).stdout,
          "list - differs from list VARS")
    r = run([varstore, "set", vars_fd, "FromStdin", "--guid", "vorn", "--file", "-"], b"\x01\x02")
    check(r.returncode == 0 and run([varstore, "get", vars_fd, "FromStdin", "--guid", "vorn"]).stdout == b"0102\n",
          f"set --file - did not store standard input: {r.stderr!r}")

    # ---- --json results hold what the text says -------------------------------------
    # (an unsigned image with data after its last section has the firmware's digests too)
    trailing = os.path.join(work, "trailing.efi")
    with open(trailing, "wb") as f:
        f.write(image_bytes + b"vorn" * 4)
    for f in (image, trailing):
        text = run([tool, "hash", f]).stdout.decode().split()
        digests = json_of([tool, "hash", f, "--json"]).get("digests")
        check({k.replace("-", "_"): v for k, v in zip(text[0::2], text[1::2])} == digests
              and (f != trailing or "sha256_with_trailing_data" in digests),
              f"hash --json {digests} is not hash's {text}")
    text = run([tool, "sbat", sbat_image]).stdout.decode().splitlines()
    records = json_of([tool, "sbat", sbat_image, "--json"]).get("records", [])
    check([",".join(r[k] for k in ("component", "generation", "vendor", "package", "version", "url"))
           for r in records] == text, f"sbat --json {records} is not sbat's {text}")
    text = run([tool, "levels"]).stdout.decode()
    levels = json_of([tool, "levels", "--json"])
    check(text == "# automatic (written by default)\n" + levels.get("automatic", "") + "# latest (SbatPolicy 1)\n"
          + levels.get("latest", ""), f"levels --json {levels} is not levels' {text!r}")
    text = run([tool, "header", image]).stdout.decode()
    header = json_of([tool, "header", image, "--json"])
    check(header and f"SizeOfImage         0x{header['size_of_image']:08x}" in text
          and all(s["name"] in text for s in header["sections"])
          and len(header["sections"]) == header["number_of_sections"],
          f"header --json {header} is not header's text")
    # predict without a prediction: a code of the fixed set, and its text
    predict_codes = {"request-pending", "request-not-applied", "start-up-stops-machine",
                     "second-stage-refused", "second-stage-not-started", "kernel-refused",
                     "tpm12-log", "machine-not-exact", "boot-entry-unusable",
                     "firmware-event-unknown"}
    p = json_of([tool, "predict", "--vars", vars_fd, "--json"])
    check(p.get("predicted") is False and p.get("reason") == "second-stage-not-started" and p.get("reason_text"),
          f"predict --json without a second stage: {p}")
    pending = os.path.join(work, "pending.fd")
    shutil.copy(vars_fd, pending)
    q(varstore, "set", pending, "MokSB", "--guid", "vorn", "--attrs", "3", "--hex", "01")
    p = json_of([tool, "predict", "--vars", pending, "--json"])
    check(p.get("reason") == "request-pending", f"predict --json with a pending request: {p}")
    check(p.get("reason") in predict_codes, f"predict's code {p.get('reason')} is not one of the manual's")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "vorn-tool.1")) as f:
        manual = f.read()
    for code in predict_codes:
        check(".B " + code.replace("-", "\\-") + "\n" in manual,
              f"the manual page does not list predict's code {code}")

    # ---- Certificate names: RFC 2253, as openssl prints them -------------------------
    # A subject with a comma, a plus, a quote and a non-ASCII value: each must be escaped
    # as the openssl command line escapes it.
    key, pem, der = (os.path.join(work, n) for n in ("odd.key", "odd.pem", "odd.der"))
    q("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-utf8",
      "-subj", "/C=DE/O=Vorn, Test \\+ Sons/CN=Jürgen \"J\" Müller", "-keyout", key, "-out", pem)
    q("openssl", "x509", "-in", pem, "-outform", "DER", "-out", der)
    rfc2253 = q("openssl", "x509", "-in", pem, "-noout", "-subject", "-nameopt",
                "RFC2253").stdout.decode().strip().removeprefix("subject=")
    check("\\," in rfc2253, f"the fixture's subject has no escaped comma: {rfc2253}")
    odd_esl = os.path.join(work, "odd.esl")
    q("sbsiglist", "--owner", "4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f", "--type", "x509",
      "--output", odd_esl, der)
    signed = os.path.join(work, "odd-signed.efi")
    q("sbsign", "--key", key, "--cert", pem, "--output", signed, sbat_image)
    v = json_of([tool, "verify", signed, "--mok", odd_esl, "--json"])
    check(v.get("allowed_by", {}).get("subject") == rfc2253 and v["allowed_by"].get("issuer") == rfc2253,
          f"verify's subject {v.get('allowed_by')} is not openssl's {rfc2253!r}")
    v = json_of([tool, "verify", signed, "--mokx", odd_esl, "--db", odd_esl, "--json"])
    check(v.get("denied_by", {}).get("subject") == rfc2253, f"verify's denied_by {v.get('denied_by')}")
    text = run([tool, "verify", signed, "--mokx", odd_esl, "--db", odd_esl]).stdout.decode()
    check(f"({rfc2253})" in text, f"verify's reason does not name {rfc2253!r}: {text}")
    # request list shows a pending certificate by the same names
    ev = os.path.join(work, "efivars")
    os.mkdir(ev)
    with open(os.path.join(work, "pw"), "w") as f:
        f.write("a password\n")
    p = json_of([tool, "request", "list", "--efivars", ev, "--json"])
    check(p == {"pending": False, "exit_status": 0}, f"request list --json with nothing pending: {p}")
    q(tool, "request", "import", pem, "--efivars", ev, "--password-file", os.path.join(work, "pw"),
      "--iterations", "10000")
    p = json_of([tool, "request", "list", "--efivars", ev, "--json"])
    entries = [e for v in p.get("variables", []) for e in v.get("entries", [])]
    check(p.get("pending") is True and p.get("refused_by_keywarden") is False
          and [e.get("subject") for e in entries] == [rfc2253]
          and [v["name"] for v in p["variables"]] == ["MokNew"] and p.get("proofs", [{}])[0].get("name") == "MokAuth",
          f"request list --json of a pending import: {p}")
    text = run([tool, "request", "list", "--efivars", ev]).stdout.decode()
    check(f"certificate subject {rfc2253}\n" in text, f"request list does not name {rfc2253!r}: {text}")
    p = json_of([tool, "request", "result", "--efivars", ev, "--json"])
    check(p == {"outcome": None, "applied": False, "exit_status": 1}, f"request result --json without one: {p}")
    r = run([tool, "request", "cancel", "--efivars", ev, "--json"])
    check(r.returncode == 2 and json.loads(r.stdout or "{}").get("error", {}).get("code") == "usage",
          f"request cancel --json: {r.returncode} {r.stdout!r}")
    q(varstore, "set", vars_fd, "OddList", "--guid", "vorn", "--file", odd_esl)
    d = json_of([varstore, "get", vars_fd, "OddList", "--guid", "vorn", "--decode", "--json"])
    check(d and d[0]["entries"][0].get("subject") == rfc2253, f"vorn-varstore's subject {d} is not openssl's")

    # ---- Completions: generated from the tools' tables, run under bash ---------------
    def complete(program, *words):
        script = (f'source "{completions}/{os.path.basename(program)}"\n'
                  'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))\n'
                  f'_{os.path.basename(program).replace("-", "_")}\n'
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        r = subprocess.run(["bash", "-c", script, "bash", os.path.basename(program), *words],
                           capture_output=True, text=True, cwd=work, timeout=30)
        return [w for w in r.stdout.splitlines() if w]

    cases = [
        (tool, ("h",), ["hash", "header", "help"]),
        (tool, ("verify", "x.efi", "--v"), ["--vendor-dbx", "--vendor-cert", "--vars", "--verbose"]),
        (tool, ("verify", "x.efi", "--as", "p"), ["protocol"]),
        (tool, ("make-addon", "--arch", ""), ["x64", "aa64"]),
        (tool, ("request", "i"), ["import"]),
        # an option's value is no operand: the action is still to come
        (tool, ("request", "--efivars", "dir", "--iterations=10000", "--undo", "re"), ["revoke", "result"]),
        (tool, ("request", "--efivars", "=", "dir", "re"), ["revoke", "result"]),
        (tool, ("request", "import", "on"), ["one.esl"]),
        (tool, ("status", "--efivars", "d"), ["dir"]),
        (tool, ("--completion", ""), ["bash"]),
        (varstore, ("c",), ["compact"]),
        (varstore, ("get", "vars.fd", "x", "--o"), ["--output", "--out"]),
        (varstore, ("set", "vars.fd", "x", "--guid", "v"), ["vorn"]),
        (varstore, ("set", "vars.fd", "x", "--file", "one."), ["one.esl"]),
        (varstore, ("set", "vars.fd", "x", "--guid", "=", "s"), ["security"]),
    ]
    for program, words, want in cases:
        got = complete(program, *words)
        check(sorted(got) == sorted(want), f"completion of {os.path.basename(program)} {' '.join(words)}: {got}, not {want}")
    # Every long option each command's help names is offered after "--".
    for program, commands in ((tool, ["hash", "header", "sbat", "levels", "verify", "predict", "request",
                                      "make-addon", "status"]),
                              (varstore, ["list", "get", "set", "delete", "compact", "boot-entry"])):
        for command in commands:
            offered = set(complete(program, command, "--"))
            usage = run([program, command, "--help"]).stdout.decode()
            line = next(l for l in usage.splitlines() if l.startswith("usage:")) if program == tool else \
                next(l for l in run([program, "--help"]).stdout.decode().splitlines() if f" {command} " in l)
            named = set(re.findall(r"--[a-z][a-z0-9-]*", line))
            missing = named - offered
            check(not missing and "--help" in offered,
                  f"completion of {os.path.basename(program)} {command} -- misses {sorted(missing)}: {sorted(offered)}")
finally:
    shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print("FAIL:", f, file=sys.stderr)
print(f"{checked - len(failures)} of {checked} checks passed")
sys.exit(1 if failures else 0)
