# SPDX-License-Identifier: BSD-2-Clause
"""The SkuSiPolicy pair, with the test signers of the vendor build: its policies, a
half-written pair and its reset.
"""

import re

from common import (SECUREBOOT_NAMESPACE_GUID, TEST_SSP_SIGNERS, X64, check_returned, expect,
                    second_stage_ran, vendor_disk)


def _varstore_attrs(vs, name, guid):
    for line in vs.run("list").stdout.splitlines():
        m = re.match(r"(\S+)-([0-9A-Fa-f-]{36}) attrs=0x([0-9a-fA-F]+) size=(\d+)", line)
        if m and m.group(1) == name and m.group(2).lower() == guid.lower():
            return int(m.group(3), 16), int(m.group(4))
    return None


def _ssp_boot(run, policy, present=None, present_signers=None):
    disk = vendor_disk(run, "return=21\n")
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set("SSPPolicy", f"{policy:02x}", guid="vorn", attrs=3)
    if present:
        vs.set("SkuSiPolicyVersion", present, guid=SECUREBOOT_NAMESPACE_GUID, attrs=3)
    if present_signers:
        vs.set_bytes("SkuSiPolicyUpdateSigners", present_signers, guid=SECUREBOOT_NAMESPACE_GUID, attrs=3)
    with m:
        start, outcome = second_stage_ran(m)
        text, _ = check_returned(m, start, outcome)
    return m, vs, text


def ssp_policy_latest_writes_both_variables(run):
    """SSPPolicy = 1 in the vendor build: SkuSiPolicyVersion (2.0.0.2, 8 bytes) and
    SkuSiPolicyUpdateSigners (the 131 build-input bytes) are written under the outside
    party's GUID with attributes 3, and SSPPolicy is gone."""
    m, vs, _ = _ssp_boot(run, 1)
    expect(vs.get("SkuSiPolicyVersion", guid=SECUREBOOT_NAMESPACE_GUID) == "0200000000000200",
           "SkuSiPolicyVersion is not 2.0.0.2")
    expect(vs.get("SkuSiPolicyUpdateSigners", guid=SECUREBOOT_NAMESPACE_GUID) == TEST_SSP_SIGNERS.hex(),
           "SkuSiPolicyUpdateSigners is not the build input")
    expect(_varstore_attrs(vs, "SkuSiPolicyVersion", SECUREBOOT_NAMESPACE_GUID) == (3, 8),
           "SkuSiPolicyVersion attributes or size")
    expect(_varstore_attrs(vs, "SkuSiPolicyUpdateSigners", SECUREBOOT_NAMESPACE_GUID) == (3, 131),
           "SkuSiPolicyUpdateSigners attributes or size")
    expect(vs.get("SSPPolicy", guid="vorn") is None, "SSPPolicy was not deleted")


def ssp_policy_latest_preserves_a_higher_version(run):
    """SSPPolicy = 1 with a whole pair of version 2.0.0.3 present: both variables are
    kept as they were."""
    present_signers = bytes(0x5a for _ in range(131))
    m, vs, _ = _ssp_boot(run, 1, present="0200000000000300", present_signers=present_signers)
    expect(vs.get("SkuSiPolicyVersion", guid=SECUREBOOT_NAMESPACE_GUID) == "0200000000000300",
           "the higher version was replaced")
    expect(vs.get("SkuSiPolicyUpdateSigners", guid=SECUREBOOT_NAMESPACE_GUID) == present_signers.hex(),
           "signers were written over a preserved pair")


def ssp_half_pair_is_rewritten_whole(run):
    """SSPPolicy = 1 with SkuSiPolicyVersion 2.0.0.2 present and no signers (what an
    update cut off after its first write could leave): the pair is written whole."""
    m, vs, _ = _ssp_boot(run, 1, present="0200000000000200")
    expect(vs.get("SkuSiPolicyVersion", guid=SECUREBOOT_NAMESPACE_GUID) == "0200000000000200",
           "SkuSiPolicyVersion is not 2.0.0.2")
    expect(vs.get("SkuSiPolicyUpdateSigners", guid=SECUREBOOT_NAMESPACE_GUID) == TEST_SSP_SIGNERS.hex(),
           "the missing signers were not written")
    expect(_varstore_attrs(vs, "SkuSiPolicyUpdateSigners", SECUREBOOT_NAMESPACE_GUID) == (3, 131),
           "SkuSiPolicyUpdateSigners attributes or size")


def ssp_reset_is_refused_under_secure_boot(run):
    """SSPPolicy = 3 with Secure Boot on: "Cannot reset SSP policy: Secure Boot is
    enabled." and, with no automatic pair, nothing is written."""
    m, vs, text = _ssp_boot(run, 3, present="0100000000000000")
    expect("Cannot reset SSP policy: Secure Boot is enabled.\n" in m.text, "no refusal message", m)
    expect(vs.get("SkuSiPolicyVersion", guid=SECUREBOOT_NAMESPACE_GUID) == "0100000000000000",
           "the present version changed")


SCENARIOS = {
    "ssp-policy-latest-writes-both-variables": (ssp_policy_latest_writes_both_variables, X64),
    "ssp-policy-latest-preserves-a-higher-version":
        (ssp_policy_latest_preserves_a_higher_version, X64),
    "ssp-half-pair-is-rewritten-whole": (ssp_half_pair_is_rewritten_whole, X64),
    "ssp-reset-is-refused-under-secure-boot": (ssp_reset_is_refused_under_secure_boot, X64),
}
