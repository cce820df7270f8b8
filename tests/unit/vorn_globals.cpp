// The image's shared globals put back to their load-time values, for the unit tests
// and the fuzz targets that run the image's code many times in one process.

#include "tests/unit/vorn_globals.h"

#include "lib/errlog.h"
#include "mok/mok.h"
#include "net/httpboot.h"
#include "net/netboot.h"
#include "sbat/sbat.h"
#include "sbat/sbat_level.h"
#include "sbat/ssp.h"
#include "vorn/hooks.h"
#include "tpm/tpm.h"
#include "vorn/policy.h"
#include "base/state.h"

void reset_vorn_globals()
{
	ClearErrors();
	verbose = 0;
	in_protocol = 0;
	errlog_set_quiet(false);
	verification_method = METHOD_NONE;
	loader_is_participating = 0;
	user_insecure_mode = 0;
	ignore_db = 0;
	trust_mok_list = 0;
	mok_policy = 0;
	console_text_mode = FALSE;
	// Its block, if any, lived in the previous machine's pool.
	INIT_LIST_HEAD(&sbat_var.entries);
	sbat_var.block = nullptr;
	second_stage = nullptr;
	load_options = nullptr;
	load_options_size = 0;
	global_image_handle = nullptr;
	systab = nullptr;
	sbat_policy = POLICY_NOTREAD;
	first = 1;
	vorn_lock_handle = nullptr;
	// Records kept for the whole boot lived in the previous machine's pool.
	measureddata = nullptr;
	measuredcount = 0;
	tpm_defective = FALSE;
	vendor_null = nullptr;
	vendor_null_size = 0;
	vendor_deauthorized_null = nullptr;
	vendor_deauthorized_null_size = 0;
	user_cert = nullptr;
	user_cert_size = 0;
	last_loaded_image = nullptr;
	hooked_systab = nullptr;
	system_services_hooked = false;
	exit_hooked = false;
	system_load_image = nullptr;
	system_start_image = nullptr;
	system_exit_boot_services = nullptr;
	system_exit = nullptr;
	ssp_policy = 0xff;
	// The network boot's globals; their buffers lived in the previous machine's pool.
	pxe = nullptr;
	full_path = nullptr;
	uri = nullptr;
	is_ip6 = FALSE;
	// The imported key state lived in the previous machine's pool.
	for (size_t i = 0; i < n_mok_state_variables; i++) {
		mok_state_variables[i].data = nullptr;
		mok_state_variables[i].data_size = 0;
	}
}
