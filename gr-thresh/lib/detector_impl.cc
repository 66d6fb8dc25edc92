/* -*- c++ -*- */
#include "detector_impl.h"

#include <gnuradio/block_detail.h>
#include <gnuradio/buffer_reader.h>
#include <gnuradio/io_signature.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace gr {
namespace thresh {

namespace {

// Items per tracker call: below the length from which the library scans on its thread team,
// so that the scan stays on the block's own thread as GNU Radio schedules it.
constexpr uint64_t kScanSlice = 1u << 16;
// PDUs wait to be published together, as each publish may wake the receiving thread, but no
// more than this many, holding no more than this many samples, and no longer than this.
constexpr size_t kBatch = 256;
constexpr uint64_t kBatchSamples = 1u << 20;
constexpr unsigned kBatchWaitMs = 10;
// Runs one tracker call may decide before the block follows them.
constexpr size_t kRunsPerCall = 256;
// Items after a run's last kept one wait in the block until the run is decided, up to `gap` of
// them, in memory: this bounds them (16 Mi items, 128 MiB). The tracker's own limit, 2^64 - 1,
// would let a run hold every item for ever, and a gap of 2^30 ask for 8 GiB mid-stream.
constexpr uint64_t kMaxGap = 1u << 24;
// Decided items the block takes in beyond its output's room, so that a slow downstream block
// never stops the scan that decides the items waiting for a run's end.
constexpr uint64_t kHeldSlack = kScanSlice;

uint64_t checked_gap(uint64_t gap)
{
    if (gap > kMaxGap)
        throw std::invalid_argument("thresh.detector: gap must be at most 16777216 samples "
                                    "(the block holds up to gap samples in memory while a run "
                                    "may still grow), got " +
                                    std::to_string(gap));
    return gap;
}

uint64_t checked_max_length(uint64_t max_length)
{
    if (max_length == 0)
        throw std::invalid_argument("thresh.detector: max_length must be at least 1");
    return max_length;
}

int checked_threads(int threads)
{
    if (threads < 0)
        throw std::invalid_argument("thresh.detector: threads must be 0 (the default team) or more, got " +
                                    std::to_string(threads));
    return threads;
}

thresh_tracker* new_tracker(uint64_t gap, uint64_t first)
{
    thresh_tracker* tracker = thresh_tracker_new(gap, first);
    if (!tracker)
        throw std::bad_alloc();
    return tracker;
}

pmt::pmt_t decibels(double power) { return pmt::from_double(10 * std::log10(power)); }

double checked_pfa(double pfa)
{
    if (pfa != 0 && !(pfa > 0 && pfa < 1))
        throw std::invalid_argument("thresh.detector: pfa must be 0 (use the threshold) or a "
                                    "probability above 0 and below 1, got " +
                                    std::to_string(pfa));
    return pfa;
}

} // namespace

detector::sptr
detector::make(float threshold, uint64_t gap, uint64_t max_length, int threads, double pfa)
{
    return gnuradio::make_block_sptr<detector_impl>(threshold, gap, max_length, threads, pfa);
}

detector_impl::detector_impl(
    float threshold, uint64_t gap, uint64_t max_length, int threads, double pfa)
    : gr::block("detector",
                gr::io_signature::make(1, 1, sizeof(gr_complex)),
                gr::io_signature::make(1, 1, sizeof(gr_complex))),
      d_threshold(threshold),
      d_pfa(checked_pfa(pfa)),
      d_gap(checked_gap(gap)),
      d_max_length(checked_max_length(max_length)),
      d_threads(checked_threads(threads)),
      d_scanner(thresh_scanner_new()),
      d_tracker(nullptr),
      d_fragments(nullptr),
      d_runs(kRunsPerCall),
      d_held(d_gap + kHeldSlack + (pfa > 0 ? THRESH_FLOOR_WINDOW : 0)),
      d_port(pmt::mp("pdus")),
      d_tag_key(pmt::mp("burst")),
      d_start_key(pmt::mp("start")),
      d_length_key(pmt::mp("length")),
      d_peak_key(pmt::mp("peak_db")),
      d_mean_key(pmt::mp("mean_db")),
      d_floor_key(pmt::mp("floor_db")),
      d_threshold_key(pmt::mp("threshold_db")),
      d_srcid(alias_pmt())
{
    if (!d_scanner || thresh_scanner_set_threads(d_scanner, d_threads) != THRESH_OK) {
        thresh_scanner_free(d_scanner);
        throw std::runtime_error("thresh.detector: no memory for the scanner");
    }
    try {
        d_tracker = new_tracker(d_gap, 0);
        d_fragments = new_tracker(UINT64_MAX, 0);
        if (d_pfa > 0)
            new_floor(0);
    } catch (...) {
        thresh_tracker_free(d_fragments);
        thresh_tracker_free(d_tracker);
        thresh_scanner_free(d_scanner);
        throw;
    }
    set_tag_propagation_policy(TPP_ONE_TO_ONE);
    message_port_register_out(d_port);
    d_piece.reserve(std::min(d_max_length, kScanSlice));
    d_tags.reserve(64);
    d_outbox.reserve(64);
}

detector_impl::~detector_impl()
{
    thresh_floor_free(d_floor);
    thresh_tracker_free(d_fragments);
    thresh_tracker_free(d_tracker);
    thresh_scanner_free(d_scanner);
}

bool detector_impl::start()
{
    // GNU Radio numbers items from 0 again after lock()/unlock() and on a new start, and drops
    // the items in its buffers then; the held items, which it no longer numbers, go likewise.
    if (nitems_read(0) - nitems_written(0) != d_held.size()) {
        d_held.clear();
        d_tags.clear();
    }
    // A run open at the last stop was sent from stop(); the stream goes on at nitems_read(0).
    thresh_run dropped;
    thresh_tracker_flush(d_tracker, &dropped);
    if (thresh_tracker_next(d_tracker) != nitems_read(0)) {
        thresh_tracker* tracker = new_tracker(d_gap, nitems_read(0));
        thresh_tracker_free(d_tracker);
        d_tracker = tracker;
    }
    d_scanned = nitems_read(0);
    if (d_pfa > 0)
        new_floor(nitems_read(0)); // floor windows at the stream's item numbers, measured afresh
    d_open = false;
    d_piece.clear();
    d_outbox.clear();
    d_outbox_samples = 0;
    d_srcid = alias_pmt();
    d_input_wait_ms = blkd_input_timer_value();
    return block::start();
}

bool detector_impl::stop()
{
    // Items still waiting for the first floor are scanned with what was measured of it.
    if (d_floor) {
        thresh_floor_end(d_floor);
        scan_floor(window{ nullptr, nitems_written(0), nitems_read(0) }, nitems_read(0));
    }
    // Stopped with a run open: its end is unknown, so no tag, but its samples still go out.
    thresh_run run;
    if (d_open && thresh_tracker_flush(d_tracker, &run))
        close_run(run, false);
    publish();
    set_blkd_input_timer_value(d_input_wait_ms);
    return block::stop();
}

bool detector_impl::upstream_done() const
{
    const buffer_reader_sptr reader = detail()->input(0);
    gr::thread::scoped_lock guard(*reader->mutex());
    return reader->done();
}

bool detector_impl::input_finished(int ninput) const
{
    // The upstream block has written its last item before it is marked done.
    const buffer_reader_sptr reader = detail()->input(0);
    gr::thread::scoped_lock guard(*reader->mutex());
    return reader->done() && reader->items_available() == ninput;
}

bool detector_impl::outbox_due() const
{
    return !d_outbox.empty() && (d_outbox.size() >= kBatch ||
                                 d_outbox_samples >= kBatchSamples ||
                                 std::chrono::steady_clock::now() - d_outbox_since >=
                                     std::chrono::milliseconds(kBatchWaitMs));
}

void detector_impl::forecast(int, gr_vector_int& ninput_items_required)
{
    const uint64_t decided = d_open ? d_run_end : d_scanned;
    const bool ready = decided > nitems_written(0); // held items that can go out
    // PDUs due go out from a work call even when no item arrives.
    ninput_items_required[0] = ready || outbox_due() || upstream_done() ? 0 : 1;
}

int detector_impl::general_work(int noutput_items,
                                gr_vector_int& ninput_items,
                                gr_vector_const_void_star& input_items,
                                gr_vector_void_star& output_items)
{
    const window w{ static_cast<const gr_complex*>(input_items[0]),
                    nitems_written(0),
                    nitems_read(0) };
    auto* out = static_cast<gr_complex*>(output_items[0]);
    const uint64_t room_out = static_cast<uint64_t>(noutput_items);
    const uint64_t ninput = static_cast<uint64_t>(ninput_items[0]);

    // Take in every new item unless the output is so full that the held items would pass
    // `gap` + kHeldSlack; the upstream block then always has room for the items deciding a run.
    const uint64_t bound = d_gap + kHeldSlack + (d_floor ? THRESH_FLOOR_WINDOW : 0);
    const uint64_t held = std::min<uint64_t>(d_held.size(), bound);
    const uint64_t taken = std::min(ninput, room_out + bound - held);
    const uint64_t end = w.read + taken;

    d_subscribed = pmt::is_pair(message_subscribers(d_port));
    const bool finished = taken == ninput && input_finished(ninput_items[0]);
    if (d_floor) {
        if (taken > 0 &&
            thresh_floor_feed(d_floor, reinterpret_cast<const float*>(w.in), taken) != THRESH_OK)
            throw std::runtime_error("thresh.detector: the stream passed 2^64 - 1 items");
        if (finished)
            thresh_floor_end(d_floor); // the last window takes its own estimate
        scan_floor(w, end);
    } else {
        scan(w, end, d_threshold.load(std::memory_order_relaxed));
    }
    thresh_run last;
    if (finished && d_open && thresh_tracker_flush(d_tracker, &last))
        close_run(last, d_run_end < end); // no item follows a run that ends the input

    // Held items go out first, then new ones; the new ones that cannot go out are held.
    const uint64_t decided = d_open ? d_run_end : d_scanned;
    const uint64_t n = std::min(room_out, decided - w.written);
    const uint64_t from_held = std::min<uint64_t>(n, d_held.size());
    d_held.pop(out, from_held);
    const uint64_t from_in = n - from_held;
    std::memcpy(out + from_held, w.in, from_in * sizeof(gr_complex));
    d_held.push(w.in + from_in, taken - from_in);

    auto tag = d_tags.begin();
    for (; tag != d_tags.end() && tag->offset < w.written + n; ++tag)
        add_item_tag(0, tag->offset, d_tag_key, pmt::from_bool(tag->value), d_srcid);
    d_tags.erase(d_tags.begin(), tag);
    // While PDUs wait, a wait for input ends in time to publish them (see forecast).
    if (finished || outbox_due())
        publish();
    set_blkd_input_timer_value(d_outbox.empty() ? d_input_wait_ms : kBatchWaitMs);
    consume_each(static_cast<int>(taken));
    if (finished && n == 0 && d_held.size() == 0)
        return WORK_DONE;
    return static_cast<int>(n);
}

void detector_impl::new_floor(uint64_t first)
{
    thresh_floor* floor = nullptr;
    const int status = thresh_floor_new(THRESH_FLOOR_WINDOW, d_pfa, first, &floor);
    if (status != THRESH_OK)
        throw std::bad_alloc(); // the arguments were checked: only memory can be short
    thresh_floor_free(d_floor);
    d_floor = floor;
}

void detector_impl::scan(const window& w, uint64_t end, float threshold)
{
    scan_items(w, w.in, end - w.read, threshold);
    d_scanned = end;
    // The open run as far as it is known: its items up to its last kept one go out.
    thresh_run open;
    if (thresh_tracker_peek(d_tracker, &open))
        follow(w, open);
}

void detector_impl::scan_floor(const window& w, uint64_t end)
{
    uint64_t next = 0, ready = 0;
    thresh_floor_ready(d_floor, &next, &ready);
    const uint64_t upto = std::min(end, ready);
    while (d_scanned < upto) {
        const uint64_t s = d_scanned;
        thresh_floor_info info;
        if (thresh_floor_window(d_floor, s, &info) != THRESH_OK)
            throw std::runtime_error("thresh.detector: the noise floor lost a window's figures");
        uint64_t stop = std::min(upto, s + (THRESH_FLOOR_WINDOW - s % THRESH_FLOOR_WINDOW));
        const gr_complex* samples = w.in + (s - w.read);
        if (s < w.read) { // waiting in d_held since an earlier call
            stop = std::min(stop, w.read);
            d_waiting.resize(stop - s);
            d_held.copy(s - w.written, stop - s, d_waiting.data());
            samples = d_waiting.data();
        }
        scan_items(w, samples, stop - s, info.threshold);
        d_scanned = stop;
    }
    thresh_run open;
    if (thresh_tracker_peek(d_tracker, &open))
        follow(w, open);
}

void detector_impl::scan_items(const window& w, const gr_complex* items, uint64_t n, float threshold)
{
    // The tracker decides each run (the gap rule); the block follows it with tags and PDUs.
    const float* samples = reinterpret_cast<const float*>(items);
    uint64_t left = n;
    while (left > 0) {
        thresh_fed fed{};
        const int status = thresh_tracker_scan(d_tracker,
                                               d_scanner,
                                               samples,
                                               std::min(left, kScanSlice),
                                               threshold,
                                               d_runs.data(),
                                               d_runs.size(),
                                               &fed);
        if (status == THRESH_TRACKER_INVALID)
            throw std::runtime_error("thresh.detector: the stream passed 2^64 - 1 items");
        for (uint64_t i = 0; i < fed.runs; ++i) {
            follow(w, d_runs[i]);
            close_run(d_runs[i], true); // decided by an item after it
        }
        samples += 2 * fed.samples;
        left -= fed.samples;
    }
}

void detector_impl::follow(const window& w, const thresh_run& run)
{
    if (!d_open || run.start != d_run_start) {
        d_open = true;
        d_collect = d_subscribed;
        d_run_start = run.start;
        d_run_end = run.start;
        d_piece_start = run.start;
        d_piece.clear();
        d_tags.push_back({ run.start, true });
    }
    append(w, d_run_end, run.start + run.length);
}

void detector_impl::append(const window& w, uint64_t from, uint64_t to)
{
    d_run_end = to;
    if (!d_collect)
        return;
    // Items from the run's end on have not gone out: held ones first, then this call's.
    while (from < to) {
        if (d_piece.size() == d_max_length) {
            send_piece(nullptr);
            d_piece_start += d_max_length;
            d_piece.clear();
        }
        const uint64_t stop = from + std::min(to - from, d_max_length - d_piece.size());
        if (from < w.read) {
            const uint64_t held_stop = std::min(stop, w.read);
            const size_t size = d_piece.size();
            d_piece.resize(size + (held_stop - from));
            d_held.copy(from - w.written, held_stop - from, d_piece.data() + size);
            from = held_stop;
        }
        const gr_complex* first = w.in + (from - w.read);
        d_piece.insert(d_piece.end(), first, first + (stop - from));
        from = stop;
    }
}

void detector_impl::close_run(const thresh_run& run, bool tagged)
{
    if (tagged)
        d_tags.push_back({ d_run_end, false });
    if (d_collect)
        send_piece(d_piece_start == run.start ? &run : nullptr);
    d_piece.clear();
    d_open = false;
}

void detector_impl::send_piece(const thresh_run* run)
{
    const uint64_t n = d_piece.size();
    const double unknown = std::numeric_limits<double>::quiet_NaN();
    thresh_run figures{ d_piece_start, n, unknown, unknown };
    if (!run) {
        // A fragment: the library's run figures over exactly its items, fed as one run.
        const uint64_t first = thresh_tracker_next(d_fragments);
        const uint64_t ends[2] = { first, first + n - 1 };
        thresh_fed fed;
        thresh_tracker_feed(d_fragments,
                            reinterpret_cast<const float*>(d_piece.data()),
                            n,
                            ends,
                            n > 1 ? 2 : 1,
                            nullptr,
                            0,
                            &fed);
        thresh_tracker_flush(d_fragments, &figures);
        run = &figures;
    }
    // PDUs of one length share the dict's tail {length: n}: a dict is immutable, and stored
    // PDUs add up. Built as dict_add would, without its search for each key.
    if (d_length != n) {
        d_length = n;
        d_length_entry = pmt::acons(d_length_key, pmt::from_uint64(n), pmt::make_dict());
    }
    const pmt::pmt_t peak = decibels(run->peak);
    // One object serves both keys when they are equal, as for every single-sample run.
    const pmt::pmt_t mean = run->mean == run->peak ? peak : decibels(run->mean);
    pmt::pmt_t meta = pmt::acons(d_mean_key, mean, d_length_entry);
    meta = pmt::acons(d_peak_key, peak, meta);
    if (d_floor) {
        // The floor window of the run's start; NaN once the floor has dropped its figures.
        thresh_floor_info info;
        double floor_db = std::numeric_limits<double>::quiet_NaN(), threshold_db = floor_db;
        if (thresh_floor_window(d_floor, d_run_start, &info) == THRESH_OK) {
            floor_db = 10 * std::log10(static_cast<double>(info.floor));
            threshold_db = 20 * std::log10(static_cast<double>(info.threshold));
        }
        meta = pmt::acons(d_threshold_key, pmt::from_double(threshold_db), meta);
        meta = pmt::acons(d_floor_key, pmt::from_double(floor_db), meta);
    }
    meta = pmt::acons(d_start_key, pmt::from_uint64(d_piece_start), meta);
    if (d_outbox.empty())
        d_outbox_since = std::chrono::steady_clock::now();
    d_outbox_samples += n;
    d_outbox.push_back(pmt::cons(meta, pmt::init_c32vector(n, d_piece.data())));
}

void detector_impl::publish()
{
    for (const pmt::pmt_t& pdu : d_outbox)
        message_port_pub(d_port, pdu);
    d_outbox.clear();
    d_outbox_samples = 0;
}

} // namespace thresh
} // namespace gr
