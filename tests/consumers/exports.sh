#!/usr/bin/env bash
# The shared library exports exactly its public functions: the block API's nine,
# the scanner's eight (five and its team's three), the run tracker's eight (finish kept beside flush), the stored formats' three,
# the datatypes' six, the noise floor's ten, thresh_version and thresh_isa, as
# unmangled functions, and no symbol of its internals. It also calls no output or
# process-ending routine of the C or C++ runtime: a host must never see the
# library print, abort or exit.
# Usage: exports.sh LIBRARY
set -euo pipefail
want="copy_above copy_batch count_thresh count_thresh_avx excl_prefix_sum rw_excl_prefix_sum
thresh thresh2 thresh_count thresh_isa thresh_many thresh_scan thresh_scan_bounded thresh_scanner_free
thresh_scanner_new thresh_scanner_set_threads thresh_scanner_threads thresh_scanner_count thresh_version
thresh_tracker_feed thresh_tracker_finish thresh_tracker_flush thresh_tracker_free thresh_tracker_new thresh_tracker_next
thresh_tracker_peek thresh_tracker_scan
thresh_scan_format thresh_scan_format_bounded thresh_count_format
thresh_convert thresh_datatype_from_name thresh_datatype_name thresh_datatype_names thresh_datatype_bytes
thresh_datatype_format
thresh_floor_estimate thresh_floor_estimate_format thresh_floor_threshold thresh_floor_new thresh_floor_free thresh_floor_feed
thresh_floor_feed_format thresh_floor_end thresh_floor_ready thresh_floor_window thresh_floor_scan"
got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
if [[ $got != "$(tr ' ' '\n' <<<"$want" | sort)" ]]; then
  echo "exports of $1 differ from the public functions (< exported, > expected):" >&2
  diff <(echo "$got") <(tr ' ' '\n' <<<"$want" | sort) >&2 || true
  exit 1
fi
not_text=$(nm -D --defined-only "$1" | awk '$2 != "T" {print $3}')
if [[ -n $not_text ]]; then
  echo "exports of $1 that are not functions: $not_text" >&2
  exit 1
fi

# Undefined symbols name what the library calls from elsewhere; strip versions.
called=$(nm -D --undefined-only "$1" | awk '{print $2}' | sed 's/@.*//' | sort -u)
forbidden='^(printf|fprintf|vprintf|vfprintf|dprintf|puts|fputs|putchar|fputc|putc|fwrite|perror|write|__printf_chk|__fprintf_chk|__vfprintf_chk|__dprintf_chk|abort|exit|_exit|_Exit|quick_exit|__assert_fail|_ZSt9terminatev|__cxa_throw|_ZSt[0-9]+__throw_.*|_ZSt4cout|_ZSt4cerr|stdout|stderr)$'
bad=$(grep -E "$forbidden" <<<"$called" || true)
if [[ -n $bad ]]; then
  echo "$1 calls routines that print or end the process:" >&2
  echo "$bad" >&2
  exit 1
fi
