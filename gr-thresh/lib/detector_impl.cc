/* -*- c++ -*- */
#include "detector_impl.h"

#include <gnuradio/block_detail.h>
#include <gnuradio/buffer_reader.h>
#include <gnuradio/io_signature.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace gr {
namespace thresh {

namespace {

// Items per scanner call, which sizes the scanner's output arrays; a work call may hold more.
constexpr uint64_t kScanSlice = 1u << 16;
// Items after a run's last kept one wait in the block until the run is decided; this bounds
// them (16 Mi items, 128 MiB).
constexpr uint64_t kMaxGap = 1u << 24;
// Decided items the block takes in beyond its output's room, so that a slow downstream block
// never stops the scan that decides the items waiting for a run's end.
constexpr uint64_t kHeldSlack = kScanSlice;

uint64_t checked_gap(uint64_t gap)
{
    if (gap > kMaxGap)
        throw std::invalid_argument("thresh.detector: gap must be at most 16777216 samples");
    return gap;
}

uint64_t checked_max_length(uint64_t max_length)
{
    if (max_length == 0)
        throw std::invalid_argument("thresh.detector: max_length must be at least 1");
    return max_length;
}

} // namespace

detector::sptr detector::make(float threshold, uint64_t gap, uint64_t max_length)
{
    return gnuradio::make_block_sptr<detector_impl>(threshold, gap, max_length);
}

detector_impl::detector_impl(float threshold, uint64_t gap, uint64_t max_length)
    : gr::block("detector",
                gr::io_signature::make(1, 1, sizeof(gr_complex)),
                gr::io_signature::make(1, 1, sizeof(gr_complex))),
      d_threshold(threshold),
      d_gap(checked_gap(gap)),
      d_max_length(checked_max_length(max_length)),
      d_scanner(thresh_scanner_new()),
      d_held(d_gap + kHeldSlack),
      d_port(pmt::mp("pdus")),
      d_burst_key(pmt::mp("burst")),
      d_start_key(pmt::mp("start")),
      d_length_key(pmt::mp("length")),
      d_srcid(alias_pmt())
{
    if (!d_scanner)
        throw std::runtime_error("thresh.detector: no memory for the scanner");
    set_tag_propagation_policy(TPP_ONE_TO_ONE);
    message_port_register_out(d_port);
    d_kept_values.resize(2 * kScanSlice);
    d_kept_indices.resize(kScanSlice);
    d_piece.reserve(std::min<uint64_t>(d_max_length, kScanSlice));
    d_tags.reserve(64);
    d_outbox.reserve(64);
}

detector_impl::~detector_impl() { thresh_scanner_free(d_scanner); }

bool detector_impl::start()
{
    // GNU Radio numbers items from 0 again after lock()/unlock() and on a new start, and drops
    // the items in its buffers then; the held items, which it no longer numbers, go likewise.
    if (nitems_read(0) - nitems_written(0) != d_held.size()) {
        d_held.clear();
        d_tags.clear();
    }
    d_open = false;
    d_piece.clear();
    d_outbox.clear();
    d_srcid = alias_pmt();
    return block::start();
}

bool detector_impl::stop()
{
    // Stopped with a run open: its end is unknown, so no tag, but its samples still go out.
    if (d_open)
        close_run(false);
    publish();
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

void detector_impl::forecast(int, gr_vector_int& ninput_items_required)
{
    const uint64_t decided = d_open ? d_run_end : nitems_read(0);
    const bool ready = decided > nitems_written(0); // held items that can go out
    ninput_items_required[0] = ready || upstream_done() ? 0 : 1;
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
    const uint64_t bound = d_gap + kHeldSlack;
    const uint64_t held = std::min<uint64_t>(d_held.size(), bound);
    const uint64_t taken = std::min(ninput, room_out + bound - held);
    const uint64_t end = w.read + taken;

    d_subscribed = pmt::is_pair(message_subscribers(d_port));
    scan(w, end, d_threshold.load(std::memory_order_relaxed));
    const bool finished = taken == ninput && input_finished(ninput_items[0]);
    if (finished && d_open)
        close_run(d_run_end < end); // no item follows a run that ends the input

    // Held items go out first, then new ones; the new ones that cannot go out are held.
    const uint64_t decided = d_open ? d_run_end : end;
    const uint64_t n = std::min(room_out, decided - w.written);
    const uint64_t from_held = std::min<uint64_t>(n, d_held.size());
    d_held.pop(out, from_held);
    const uint64_t from_in = n - from_held;
    std::memcpy(out + from_held, w.in, from_in * sizeof(gr_complex));
    d_held.push(w.in + from_in, taken - from_in);

    auto tag = d_tags.begin();
    for (; tag != d_tags.end() && tag->offset < w.written + n; ++tag)
        add_item_tag(0, tag->offset, d_burst_key, pmt::from_bool(tag->value), d_srcid);
    d_tags.erase(d_tags.begin(), tag);
    publish();
    consume_each(static_cast<int>(taken));
    if (finished && n == 0 && d_held.size() == 0)
        return WORK_DONE;
    return static_cast<int>(n);
}

void detector_impl::scan(const window& w, uint64_t end, float threshold)
{
    for (uint64_t pos = w.read; pos < end;) {
        const uint64_t n = std::min(kScanSlice, end - pos);
        const uint64_t kept = thresh_scan(d_scanner,
                                          reinterpret_cast<const float*>(w.in + (pos - w.read)),
                                          n,
                                          pos,
                                          threshold,
                                          d_kept_values.data(),
                                          d_kept_indices.data());
        for (uint64_t m = 0; m < kept; ++m)
            take(w, d_kept_indices[m]);
        pos += n;
    }
    // `gap` items after the last kept one and none kept: the run is over.
    if (d_open && end - d_run_end > d_gap)
        close_run(true);
}

void detector_impl::take(const window& w, uint64_t k)
{
    // The same merge rule as thresh-detect --gap: at most `gap` items between two runs.
    if (d_open && k - d_run_end <= d_gap) {
        append(w, d_run_end, k + 1);
        return;
    }
    if (d_open)
        close_run(true);
    d_open = true;
    d_collect = d_subscribed;
    d_run_end = k;
    d_piece_start = k;
    d_piece.clear();
    d_tags.push_back({ k, true });
    append(w, k, k + 1);
}

void detector_impl::append(const window& w, uint64_t from, uint64_t to)
{
    d_run_end = to;
    if (!d_collect)
        return;
    // Items from the run's end on have not gone out: held ones first, then this call's.
    while (from < to) {
        if (d_piece.size() == d_max_length) {
            send_piece();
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

void detector_impl::close_run(bool tagged)
{
    if (tagged)
        d_tags.push_back({ d_run_end, false });
    if (d_collect)
        send_piece();
    d_piece.clear();
    d_open = false;
}

void detector_impl::send_piece()
{
    pmt::pmt_t meta = pmt::make_dict();
    meta = pmt::dict_add(meta, d_start_key, pmt::from_uint64(d_piece_start));
    // PDUs of one length share its value: a uint64 pmt is immutable, and stored PDUs add up.
    if (d_length != d_piece.size()) {
        d_length = d_piece.size();
        d_length_value = pmt::from_uint64(d_length);
    }
    meta = pmt::dict_add(meta, d_length_key, d_length_value);
    d_outbox.push_back(pmt::cons(meta, pmt::init_c32vector(d_piece.size(), d_piece.data())));
}

void detector_impl::publish()
{
    for (const pmt::pmt_t& pdu : d_outbox)
        message_port_pub(d_port, pdu);
    d_outbox.clear();
}

} // namespace thresh
} // namespace gr
