/* -*- c++ -*- */
#ifndef INCLUDED_THRESH_DETECTOR_IMPL_H
#define INCLUDED_THRESH_DETECTOR_IMPL_H

#include "held_items.h"

#include <gnuradio/thresh/detector.h>
#include <pmt/pmt.h>
#include <thresh/thresh.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

namespace gr {
namespace thresh {

// Item numbers are GNU Radio's own: every item taken in is scanned at once, so nitems_read(0)
// counts the items scanned, and the items taken in but not yet passed on are held in the
// block, numbered nitems_written(0) .. nitems_read(0) - 1.
class detector_impl : public detector
{
public:
    detector_impl(float threshold, uint64_t gap, uint64_t max_length, int threads, double pfa);
    ~detector_impl() override;

    void set_threshold(float threshold) override { d_threshold.store(threshold); }
    float threshold() const override { return d_threshold.load(); }
    uint64_t gap() const override { return d_gap; }
    uint64_t max_length() const override { return d_max_length; }
    double pfa() const override { return d_pfa; }
    int threads() const override { return d_threads; }

    // Begins a stream at GNU Radio's current item numbers; drops held items they no longer number.
    bool start() override;
    // Sends the open run, if any, as its last PDU (no tag: its end was never seen).
    bool stop() override;
    // Asks for nothing while held items can go out or once the upstream block is done, else one.
    void forecast(int noutput_items, gr_vector_int& ninput_items_required) override;
    // Takes in and scans the new items, then passes on (and tags) the items whose tags are decided.
    int general_work(int noutput_items,
                     gr_vector_int& ninput_items,
                     gr_vector_const_void_star& input_items,
                     gr_vector_void_star& output_items) override;

private:
    struct pending_tag {
        uint64_t offset;
        bool value;
    };

    // Where this work call's items are: held items from `written`, then `in` from `read`.
    struct window {
        const gr_complex* in;
        uint64_t written;
        uint64_t read;
    };

    // Feeds items w.read .. end-1 (at in[0] ..) to the tracker and follows the runs it makes.
    void scan(const window& w, uint64_t end, float threshold);
    // With pfa: scans the items from d_scanned up to `end` whose floor window's threshold is
    // known, each window's with its own (the waiting ones copied out of d_held).
    void scan_floor(const window& w, uint64_t end);
    // Feeds n items at `samples`, numbered from the tracker's next, and follows the runs decided.
    void scan_items(const window& w, const gr_complex* samples, uint64_t n, float threshold);
    // (Re)makes the floor for a stream whose first item is `first`.
    void new_floor(uint64_t first);
    // Brings the open run up to `run` (the tracker's run as it stands): its start tag, its items.
    void follow(const window& w, const thresh_run& run);
    // Appends items from .. to-1 to the run, sending each full fragment first.
    void append(const window& w, uint64_t from, uint64_t to);
    // Ends the open run, now `run`: a false tag after its last item if `tagged`, and its last PDU.
    void close_run(const thresh_run& run, bool tagged);
    // Queues d_piece as a PDU; `run` holds its figures when it is the whole run.
    void send_piece(const thresh_run* run);
    // Publishes the waiting PDUs together (one wake-up of the receiving thread for them all).
    void publish();
    // True when the waiting PDUs are many, carry many samples, or the first has waited long enough.
    bool outbox_due() const;
    bool upstream_done() const;
    // True when the upstream block is done and nothing past `ninput` will arrive.
    bool input_finished(int ninput) const;

    std::atomic<float> d_threshold;
    const double d_pfa;          // 0: the magnitude threshold; else the floor's thresholds
    thresh_floor* d_floor = nullptr; // with pfa: the stream's noise floor, fed every item taken in
    uint64_t d_scanned = 0;      // items before this one are scanned (nitems_read(0) without pfa)
    std::vector<gr_complex> d_waiting; // waiting items copied out of d_held to be scanned
    const uint64_t d_gap;
    const uint64_t d_max_length;
    const int d_threads;
    thresh_scanner* d_scanner;
    thresh_tracker* d_tracker;   // makes the runs, numbered as GNU Radio numbers the items
    thresh_tracker* d_fragments; // figures of a fragment: each fed and flushed as one run
    std::vector<thresh_run> d_runs; // the runs one tracker call decides

    held_items d_held; // items nitems_written(0) .. nitems_read(0) - 1

    bool d_subscribed = false;  // someone subscribes to the PDUs (checked each work call)
    bool d_open = false;        // a run is being followed
    bool d_collect = false;     // its samples are kept for a PDU: it began while subscribed
    uint64_t d_run_start = 0;   // its first item
    uint64_t d_run_end = 0;     // one past its last kept item
    uint64_t d_piece_start = 0; // absolute offset of d_piece[0]
    std::vector<gr_complex> d_piece;
    std::vector<pending_tag> d_tags; // decided, on items not yet passed on; ascending
    std::vector<pmt::pmt_t> d_outbox; // PDUs not yet published
    std::chrono::steady_clock::time_point d_outbox_since; // when its first was queued
    uint64_t d_outbox_samples = 0; // the samples its PDUs carry
    unsigned d_input_wait_ms = 250; // GNU Radio's wait for input while no PDU waits

    const pmt::pmt_t d_port;
    const pmt::pmt_t d_tag_key; // "burst", GNU Radio's burst tagger key, on each run's edges
    const pmt::pmt_t d_start_key;
    const pmt::pmt_t d_length_key;
    const pmt::pmt_t d_peak_key;
    const pmt::pmt_t d_mean_key;
    const pmt::pmt_t d_floor_key;
    const pmt::pmt_t d_threshold_key;
    pmt::pmt_t d_srcid; // the tags' source id: alias_pmt() interns a string on each call
    uint64_t d_length = 0;     // the length d_length_entry holds (0: none yet)
    pmt::pmt_t d_length_entry; // ((length . n)): the shared tail of every PDU dict of length n
};

} // namespace thresh
} // namespace gr

#endif /* INCLUDED_THRESH_DETECTOR_IMPL_H */
