/*
 * Reads a sigrok session through libsigrok and streams its logic samples as value changes. Opening
 * checks the zip archive directly, then loads the session and takes the header, the notes and the
 * sample period from its first device. Signals must be bound before the body is read, since the
 * first logic packet fixes the bit layout. During the run libsigrok calls back with packets, whose
 * samples become time steps for the sink wherever a bound bit changes. An exception raised in the
 * callback is kept and rethrown after the run, and the bytes received are compared with what the
 * archive declares.
 */
#include "app/capture/sigrok_reader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "app/error.h"
#include "app/libraries/sigrok_api.h"

namespace {

// libsigrok's messages are kept, not printed: its first error becomes the reason a read fails.
struct LogCapture {
    // Empty means that no error was logged; once set, it stays until ReadBody clears it, so later
    // follow-on errors do not hide the cause.
    std::string firstError;
};

// The 0 in the format attribute says that the arguments come as a va_list, so the compiler can
// check the format string only.
__attribute__((format(printf, 3, 0))) int KeepLog(void* data, int level, const char* format,
                                                  va_list arguments) {
    auto& log = *static_cast<LogCapture*>(data);
    // More severe levels have lower numbers. Warnings get this far too, because LogHook sets the
    // level to SR_LOG_WARN, and are dropped here.
    if (level <= SR_LOG_ERR && log.firstError.empty()) {
        // A longer message is cut to 255 characters; vsnprintf still ends it with a null.
        char line[256];
        std::vsnprintf(line, sizeof line, format, arguments);
        log.firstError = line;
    }
    return 0;
}

// The archive must be a sigrok session: a zip with a "metadata" member. Returns the bytes its
// first device's logic data members hold uncompressed ("logic-1", "logic-1-1", "logic-1-2", ...),
// which a damaged member does not deliver in full.
std::uint64_t CheckArchive(const SigrokApi& api, const std::string& path) {
    int  error   = 0;
    zip* archive = api.zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        zip_error_t reason;
        api.zip_error_init_with_code(&reason, error);
        // Copied into a string first, because zip_error_fini releases what the error object holds.
        const std::string text = api.zip_error_strerror(&reason);
        api.zip_error_fini(&reason);
        throw InputError::In(
            path, "not a readable zip archive (a sigrok session is one): " + Excerpt(text));
    }
    // Only noted here and judged after the loop, so that the archive is already closed when the
    // missing member is reported.
    const bool    session = api.zip_name_locate(archive, "metadata", 0) >= 0;
    std::uint64_t logic   = 0;
    for (zip_int64_t i = 0, n = api.zip_get_num_entries(archive, 0); i < n; ++i) {
        zip_stat_t member;
        // The valid flags tell which fields libzip filled in; an entry without a name or a size
        // cannot be matched or counted, so it is passed over.
        if (api.zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &member) != 0 ||
            (member.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) != (ZIP_STAT_NAME | ZIP_STAT_SIZE))
            continue;
        const std::string name = member.name;
        // The hyphen after the 1 matters: "logic-1-2" belongs to the first device, while
        // "logic-10" does not match.
        if (name != "logic-1" && name.rfind("logic-1-", 0) != 0)
            continue;
        logic += member.size;
        // libsigrok does not say when a member's data fails its CRC: read through it here.
        zip_file_t* file = api.zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        char        block[1 << 16];
        // A member that cannot be opened starts at -1 and so takes the same error path as a failed
        // read; a read through to the end leaves 0.
        zip_int64_t got = file != nullptr ? 0 : -1;
        while (file != nullptr && (got = api.zip_fread(file, block, sizeof block)) > 0) {
        }
        const std::string reason = got < 0 ? api.zip_strerror(archive) : "";
        if (file != nullptr)
            api.zip_fclose(file);
        if (got < 0) {
            // Discarding closes the archive without writing anything back, and must happen before
            // the throw, as no owner object would do it.
            api.zip_discard(archive);
            throw InputError::In(
                path, "damaged sigrok session: member " + Excerpt(name) + ": " + Excerpt(reason));
        }
    }
    api.zip_discard(archive);
    if (!session)
        throw InputError::In(path,
                             "a zip archive without a \"metadata\" member: no sigrok session");
    return logic;
}

// What libsigrok hands out, released in reverse order however the reader ends, a constructor
// that throws included: the session's devices closed (that frees what they hold) and the session
// destroyed, then the context, then the log callback put back.
struct LogHook {
    // Built before sr_init is called, so messages from the start of libsigrok are kept as well.
    LogHook(const SigrokApi& api, LogCapture& log) : api_(api) {
        api_.sr_log_callback_set(&KeepLog, &log);
        api_.sr_log_loglevel_set(SR_LOG_WARN);
    }
    ~LogHook() {
        api_.sr_log_callback_set_default();
    }
    // A copy's destructor would put the default callback back while the original still relies on
    // its own.
    LogHook(const LogHook&)            = delete;
    LogHook& operator=(const LogHook&) = delete;

private:
    const SigrokApi& api_;
};

// Deleter for the context. unique_ptr calls it only for a non-null pointer, so a failed sr_init
// leads to no sr_exit.
struct ContextExit {
    const SigrokApi* api;

    void operator()(sr_context* context) const {
        api->sr_exit(context);
    }
};

struct SessionDestroy {
    const SigrokApi* api;

    void operator()(sr_session* session) const {
        GSList* devices = nullptr;
        if (api->sr_session_dev_list(session, &devices) == SR_OK) {
            for (GSList* item = devices; item != nullptr; item = item->next)
                api->sr_dev_close(static_cast<sr_dev_inst*>(item->data));
            // Frees the list cells only; the devices themselves belong to the session, which is
            // destroyed next.
            api->g_slist_free(devices);
        }
        api->sr_session_destroy(session);
    }
};

class SigrokSource : public ChangeSource {
public:
    // The members are initialized in the order of their declaration: the archive is checked before
    // the log hook is set, and log_ exists before the hook hands out its address. The context and
    // session owners start empty, so a throw at any later point releases just what was obtained.
    explicit SigrokSource(const std::string& path)
        : api_(Sigrok(path)),
          path_(path),
          logicBytes_(CheckArchive(api_, path)),
          logHook_(api_, log_),
          context_(nullptr, ContextExit{&api_}),
          session_(nullptr, SessionDestroy{&api_}) {
        sr_context* context = nullptr;
        if (api_.sr_init(&context) != SR_OK)
            throw InputError::In(path_, "libsigrok cannot start" + Said());
        context_.reset(context);
        // A load that fails on the metadata has made its session already and hands it out
        // all the same: it is destroyed with the others.
        sr_session* session = nullptr;
        const int   loaded  = api_.sr_session_load(context_.get(), path.c_str(), &session);
        session_.reset(session);
        if (loaded != SR_OK)
            throw InputError::In(path_, "not a readable sigrok session" + Said());
        GSList* devices = nullptr;
        if (api_.sr_session_dev_list(session_.get(), &devices) != SR_OK || devices == nullptr) {
            throw InputError::In(path_, "a sigrok session without a device");
        }
        // The pointer stays valid after the list is freed, because the session owns the device and
        // lives as long as this object.
        device_ = static_cast<sr_dev_inst*>(devices->data);
        if (devices->next != nullptr)
            notes_.push_back("the session holds more than one device: only the first is read");
        api_.g_slist_free(devices);
        ReadChannels();
        ReadSampleRate();
    }

    ~SigrokSource() override                     = default;
    SigrokSource(const SigrokSource&)            = delete;
    SigrokSource& operator=(const SigrokSource&) = delete;

    CaptureFormat Format() const override {
        return CaptureFormat::SigrokSession;
    }
    // Nothing is read here: the constructor has already filled the header.
    const VcdHeader& ReadHeader() override {
        return header_;
    }
    // code is an index into channels_, and at() throws for one that was never given out. The
    // position in bits_ matters too: for samples wider than 8 bytes it is the bit's place in the
    // packed value.
    void Bind(std::uint32_t code, std::uint32_t /*pos: channels are 1 bit*/,
              unsigned      target) override {
        bits_.push_back({channels_.at(code), target});
    }
    std::optional<std::uint64_t> SamplePeriodPs() const override {
        return period_;
    }
    std::vector<std::string> Notes() const override {
        return notes_;
    }
    std::uint64_t BytesRead() const override {
        return bytesRead_;
    }

    // Runs the whole session in one call; the packets arrive in OnPacket while sr_session_run is
    // working.
    void ReadBody(VcdTimeSink& sink, const std::function<void(std::uint64_t)>& progress) override {
        sink_     = &sink;
        progress_ = progress ? &progress : nullptr;
        api_.sr_session_datafeed_callback_add(session_.get(), &SigrokSource::OnPacket, this);
        // Messages left from loading are dropped, so that an error found after the run comes from
        // the start or the run itself.
        log_.firstError.clear();
        if (api_.sr_session_start(session_.get()) != SR_OK)
            throw InputError::In(path_, "the session does not start" + Said());
        api_.sr_session_run(session_.get());
        // Checked before the log and the byte count: a stopped run also falls short of its bytes,
        // and that message would hide the real reason.
        if (stopped_)
            std::rethrow_exception(stopped_);
        if (!log_.firstError.empty())
            throw InputError::In(path_, "damaged sigrok session" + Said());
        // Both sides count uncompressed bytes, so a member that was delivered only in part shows
        // up here even if libsigrok logged nothing.
        if (bytesRead_ != logicBytes_) {
            throw InputError::In(path_, "damaged sigrok session: its logic data holds " +
                                            std::to_string(logicBytes_) + " bytes, " +
                                            std::to_string(bytesRead_) + " of them readable");
        }
        // Past this check samples_ - 1 cannot wrap. With 10 samples and the last change at sample
        // 6, lastStep_ is 6 and a closing step is made at sample 9; with a single sample, step 0
        // already is the last one.
        if (samples_ == 0)
            throw InputError::In(path_, "the session holds no samples");
        // The last sample's time is the last time stamp.
        if (lastStep_ != samples_ - 1)
            Step(samples_ - 1);
        if (stopped_)
            std::rethrow_exception(stopped_);
        try {
            // The sink gets a step's own values only with the next call, so End delivers those of
            // the last step.
            sink.End(values_);
        } catch (const LimitError& e) {
            throw InputError::In(path_, std::string("at the end: ") + e.what());
        }
    }

private:
    struct Bit {
        unsigned channel;  // bit of a logic sample
        unsigned target;
    };

    // Gives the kept message as a suffix for an error text, without its trailing newlines and full
    // stops, or nothing if no error was logged.
    std::string Said() const {
        std::string text = log_.firstError;
        while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
        return text.empty() ? "" : " (libsigrok: " + Excerpt(text) + ")";
    }

    // Builds the header from the enabled logic channels. Codes count these channels without gaps,
    // while channels_ keeps each one's bit in a sample: indexes 0, 2 and 5 become codes 0, 1 and
    // 2, named "D0", "D2" and "D5".
    void ReadChannels() {
        std::vector<std::string> analog;
        for (GSList* item = api_.sr_dev_inst_channels_get(device_); item != nullptr;
             item         = item->next) {
            const auto* channel = static_cast<const sr_channel*>(item->data);
            if (!channel->enabled)
                continue;
            const std::string name = channel->name != nullptr ? channel->name : "";
            if (channel->type != SR_CHANNEL_LOGIC) {
                analog.push_back(name);
                continue;
            }
            VcdVar var;
            var.type  = "wire";
            var.width = 1;
            // A channel named as a bit of a bus ("DataOut[3]") binds as that bit.
            SplitReference(name, var);
            var.code = static_cast<std::uint32_t>(channels_.size());
            channels_.push_back(static_cast<unsigned>(channel->index));
            // Appended in two steps: GCC 12 at -O3 warns falsely (-Wrestrict) on "D" + to_string().
            header_.codes.emplace_back(1, 'D');
            header_.codes.back() += std::to_string(channel->index);
            header_.codeWidths.push_back(1);
            header_.vars.push_back(std::move(var));
        }
        if (!analog.empty()) {
            std::string list;
            for (const std::string& name : analog) list += (list.empty() ? "" : ", ") + name;
            notes_.push_back("analog channels ignored: " + Excerpt(list));
        }
        if (channels_.empty())
            throw InputError::In(path_, "the sigrok session has no logic channels");
        // Step times are computed in picoseconds from the samplerate, so the time unit is known.
        header_.hasTimescale = true;
    }

    void ReadSampleRate() {
        GVariant*     value = nullptr;
        std::uint64_t rate  = 0;
        if (api_.sr_config_get(api_.sr_dev_inst_driver_get(device_), device_, nullptr,
                               SR_CONF_SAMPLERATE, &value) == SR_OK &&
            value != nullptr) {
            rate = api_.g_variant_get_uint64(value);
            // The value was handed over with a reference of its own, which is given back once the
            // number is taken out.
            api_.g_variant_unref(value);
        }
        // Covers both a samplerate that could not be read and one stored as 0, which would divide
        // by zero below.
        if (rate == 0)
            throw InputError::In(path_, "the sigrok session gives no samplerate");
        constexpr std::uint64_t PS_PER_SECOND = 1'000'000'000'000;
        // Rounds to the nearest picosecond: 24 MHz gives (10^12 + 12,000,000) / 24,000,000 = 41667
        // instead of 41666.67. Only rates above 2 THz come out as 0.
        period_                               = (PS_PER_SECOND + rate / 2) / rate;
        if (period_ == 0) {
            throw InputError::In(path_, "samplerate " + std::to_string(rate) +
                                            " Hz is above 1 THz, the finest time of a sample");
        }
        // A sample's time is its index times the period, so the rounding adds up over the capture:
        // about a third of a picosecond per sample at 24 MHz.
        if (PS_PER_SECOND % rate != 0) {
            notes_.push_back("samplerate " + std::to_string(rate) +
                             " Hz: the sample period is rounded to " + std::to_string(period_) +
                             " ps");
        }
    }

    // Called from inside libsigrok, which is C code, so no exception may leave it: whatever is
    // thrown goes to Stop. Packets that still arrive after that are ignored.
    static void OnPacket(const sr_dev_inst*, const sr_datafeed_packet* packet, void* user) {
        auto& self = *static_cast<SigrokSource*>(user);
        if (self.stopped_ || packet->type != SR_DF_LOGIC)
            return;
        const auto& logic = *static_cast<const sr_datafeed_logic*>(packet->payload);
        try {
            self.Logic(logic);
            if (self.progress_ != nullptr)
                (*self.progress_)(self.bytesRead_);
        } catch (...) {
            self.Stop(std::current_exception());
        }
    }

    // Turns one packet into steps. samples_, raw_ and values_ carry over between packets, so a
    // packet boundary by itself makes no step.
    void Logic(const sr_datafeed_logic& logic) {
        const std::size_t unit = logic.unitsize;
        if (unit == 0)
            return;
        const auto*       data  = static_cast<const unsigned char*>(logic.data);
        const std::size_t count = logic.length / unit;
        // An empty masks_ marks the first packet with a unit size; Prepare adds one entry even for
        // wide samples, so it runs once.
        if (masks_.empty())
            Prepare(unit);
        if (unit != unit_) {
            throw InputError::In(path_, "the logic data changes its unit size from " +
                                            std::to_string(unit_) + " to " + std::to_string(unit) +
                                            " bytes");
        }
        for (std::size_t i = 0; i < count; ++i, data += unit) {
            // The bound channels' bits, packed: a sample is a change only where they differ.
            std::uint64_t raw = 0;
            // A sample of up to 8 bytes is copied whole and keeps each channel at its own bit; the
            // mask removes unbound channels, whose changes would otherwise cause steps.
            if (unit <= 8) {
                std::memcpy(&raw, data, unit);
                raw &= masks_[0];
            } else {
                // A wider sample does not fit into raw, so bound bit b is moved to position b.
                // Channel 70, for example, is bit 6 of byte 8.
                for (std::size_t b = 0; b < bits_.size(); ++b) {
                    const unsigned c = bits_[b].channel;
                    raw |= std::uint64_t{(data[c >> 3] >> (c & 7)) & 1u} << b;
                }
            }
            // Step goes first because the sink expects the values held up to the new time; values_
            // is replaced only afterwards. The first sample always makes a step, which passes the
            // initial zeros.
            if (samples_ == 0 || raw != raw_) {
                if (!Step(samples_))
                    return;
                raw_    = raw;
                values_ = Values(raw);
            }
            // Unchanged samples count as well, since the index gives the time.
            ++samples_;
        }
        // Counts whole samples only: 7 bytes with a unit of 2 add 6, and the total then misses the
        // archive's size in ReadBody.
        bytesRead_ += count * unit;
    }

    // Fixes the layout for the rest of the run. Checking each bound channel against the width here
    // lets Logic index the sample without further checks. Bound channels 0 and 3 give the mask
    // 1001 in binary.
    void Prepare(std::size_t unit) {
        unit_              = unit;
        std::uint64_t mask = 0;
        for (const Bit& bit : bits_) {
            if (bit.channel >= unit * 8) {
                throw InputError::In(path_, "channel " + std::to_string(bit.channel) +
                                                " is not in the logic data, " +
                                                std::to_string(unit * 8) + " channels wide");
            }
            if (unit <= 8)
                mask |= std::uint64_t{1} << bit.channel;
        }
        masks_.push_back(mask);
    }

    // Moves each bound bit from its place in raw to its target bit. The source place must match
    // the layout Logic chose: the channel number up to 8 bytes, the index in bits_ beyond that.
    std::uint64_t Values(std::uint64_t raw) const {
        std::uint64_t values = 0;
        for (std::size_t b = 0; b < bits_.size(); ++b) {
            const unsigned from = unit_ <= 8 ? bits_[b].channel : static_cast<unsigned>(b);
            values |= (raw >> from & 1) << bits_[b].target;
        }
        return values;
    }

    // A time step at sample index; false once the reading stops.
    bool Step(std::uint64_t index) {
        lastStep_        = index;
        std::uint64_t ps = 0;
        // Without the check a late sample's time would wrap around and run backwards. At 1 MHz the
        // period is 1,000,000 ps, so the limit lies near 1.8 * 10^13 samples.
        if (__builtin_mul_overflow(index, period_, &ps)) {
            throw InputError::In(path_, "sample " + std::to_string(index) + " is beyond 2^64-1 ps");
        }
        try {
            sink_->Step(ps, values_);
        } catch (const LimitError& e) {
            // Only a LimitError gets the path and the sample number added; other exceptions pass
            // through unchanged.
            throw InputError::In(path_, "at sample " + std::to_string(index) + ": " + e.what());
        }
        return true;
    }

    // Keeps the exception before asking the session to stop; sr_session_run then returns to
    // ReadBody, which rethrows it.
    void Stop(std::exception_ptr reason) {
        stopped_ = std::move(reason);
        api_.sr_session_stop(session_.get());
    }

    const SigrokApi&                            api_;
    std::string                                 path_;
    std::uint64_t                               logicBytes_ = 0;
    LogCapture                                  log_;
    LogHook                                     logHook_;
    std::unique_ptr<sr_context, ContextExit>    context_;
    std::unique_ptr<sr_session, SessionDestroy> session_;
    sr_dev_inst*                                device_ = nullptr;
    VcdHeader                                   header_;
    std::vector<unsigned>                       channels_;  // per code, its bit of a sample
    std::vector<Bit>                            bits_;
    std::vector<std::string>                    notes_;
    std::uint64_t                               period_   = 0;
    VcdTimeSink*                                sink_     = nullptr;
    const std::function<void(std::uint64_t)>*   progress_ = nullptr;
    std::exception_ptr                          stopped_;
    std::vector<std::uint64_t>                  masks_;
    std::size_t                                 unit_      = 0;
    // The last changed sample in the layout Logic compares; values_ holds the same sample in the
    // sink's layout.
    std::uint64_t                               raw_       = 0;
    std::uint64_t                               values_    = 0;
    std::uint64_t                               samples_   = 0;
    std::uint64_t                               lastStep_  = 0;
    std::uint64_t                               bytesRead_ = 0;
};

}  // namespace

// Loading happens in the constructor, so a bad archive or session throws here and a returned
// source has its header and sample period ready.
std::unique_ptr<ChangeSource> OpenSigrokSession(const std::string& path) {
    return std::make_unique<SigrokSource>(path);
}
