// SBAT checks.

#include "sbat/sbat.h"

#include "vorn/state.h"

list_t sbat_var = {&sbat_var, &sbat_var};

// PLACEHOLDER until SBAT checks land: loads no level, returns success.
EFI_STATUS parse_sbat_var(list_t *entries, const char *sbat_var_candidate)
{
	(void)entries;
	(void)sbat_var_candidate;
	return EFI_SUCCESS;
}

// PLACEHOLDER until SBAT checks land: the level list holds nothing to release.
void cleanup_sbat_var(list_t *entries)
{
	(void)entries;
}

// PLACEHOLDER until SBAT checks land: checks nothing, returns success.
EFI_STATUS verify_sbat_section(char *SBATBase, size_t SBATSize)
{
	(void)SBATBase;
	(void)SBATSize;
	return EFI_SUCCESS;
}
