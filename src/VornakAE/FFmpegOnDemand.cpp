// FFmpeg's libraries are loaded when the first of their functions is called, not when
// the program starts: linked at start they bring some 130 shared libraries of codecs
// and protocols with them, about a third of a second of loading on every start, though
// a session plays from its own files and only imports, exports and streams use FFmpeg.
//
// Each FFmpeg function the program calls is defined here under its own name with the
// header's own prototype (the compiler checks the two agree) and forwards to the
// library's function. The first call loads the libraries and resolves every function
// at once, so no later call looks anything up. A new FFmpeg function fails to link
// until it is added to the list below.
//
// The definitions are hidden: they serve this program's calls only, and FFmpeg's own
// calls between its libraries never reach them.

// The C library's headers FFmpeg's own include come first, so only FFmpeg's declarations
// are made hidden below.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#pragma GCC visibility push(hidden)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#pragma GCC visibility pop

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <iterator>

// Each FFmpeg function called through this file is one entry. The list is expanded twice below
// with different X macros, into the Symbol enumerators and into kSymbolNames, so both come out in
// the same order and a name's position is its index in each. A wrapper further down names
// Symbol::<name>, so it does not compile without its entry. Every entry must also be found in one
// of the libraries, or the first call of any wrapper ends the process.
#define T2_FFMPEG_FUNCTIONS(X)                                                                                         \
    X(av_audio_fifo_alloc)                                                                                             \
    X(av_audio_fifo_free)                                                                                              \
    X(av_audio_fifo_read)                                                                                              \
    X(av_audio_fifo_size)                                                                                              \
    X(av_audio_fifo_write)                                                                                             \
    X(av_channel_layout_compare)                                                                                       \
    X(av_channel_layout_copy)                                                                                          \
    X(av_channel_layout_default)                                                                                       \
    X(av_channel_layout_uninit)                                                                                        \
    X(av_demuxer_iterate)                                                                                              \
    X(av_dict_free)                                                                                                    \
    X(av_dict_get)                                                                                                     \
    X(av_dict_set)                                                                                                     \
    X(av_dict_set_int)                                                                                                 \
    X(av_find_best_stream)                                                                                             \
    X(av_frame_alloc)                                                                                                  \
    X(av_frame_free)                                                                                                   \
    X(av_frame_get_buffer)                                                                                             \
    X(av_frame_is_writable)                                                                                            \
    X(av_frame_unref)                                                                                                  \
    X(av_free)                                                                                                         \
    X(av_freep)                                                                                                        \
    X(av_get_bytes_per_sample)                                                                                         \
    X(av_get_packed_sample_fmt)                                                                                        \
    X(av_get_sample_fmt_name)                                                                                          \
    X(av_interleaved_write_frame)                                                                                      \
    X(av_log_format_line2)                                                                                             \
    X(av_log_get_level)                                                                                                \
    X(av_log_set_callback)                                                                                             \
    X(av_log_set_level)                                                                                                \
    X(av_malloc)                                                                                                       \
    X(av_opt_set_int)                                                                                                  \
    X(av_opt_set_sample_fmt)                                                                                           \
    X(av_packet_alloc)                                                                                                 \
    X(av_packet_free)                                                                                                  \
    X(av_packet_get_side_data)                                                                                         \
    X(av_packet_rescale_ts)                                                                                            \
    X(av_packet_unref)                                                                                                 \
    X(av_probe_input_buffer2)                                                                                          \
    X(av_read_frame)                                                                                                   \
    X(av_rescale)                                                                                                      \
    X(av_rescale_q)                                                                                                    \
    X(av_sample_fmt_is_planar)                                                                                         \
    X(av_strerror)                                                                                                     \
    X(av_write_trailer)                                                                                                \
    X(avcodec_alloc_context3)                                                                                          \
    X(avcodec_find_encoder)                                                                                            \
    X(avcodec_find_encoder_by_name)                                                                                    \
    X(avcodec_free_context)                                                                                            \
    X(avcodec_open2)                                                                                                   \
    X(avcodec_parameters_from_context)                                                                                 \
    X(avcodec_parameters_to_context)                                                                                   \
    X(avcodec_receive_frame)                                                                                           \
    X(avcodec_receive_packet)                                                                                          \
    X(avcodec_send_frame)                                                                                              \
    X(avcodec_send_packet)                                                                                             \
    X(avformat_alloc_context)                                                                                          \
    X(avformat_alloc_output_context2)                                                                                  \
    X(avformat_close_input)                                                                                            \
    X(avformat_find_stream_info)                                                                                       \
    X(avformat_free_context)                                                                                           \
    X(avformat_new_stream)                                                                                             \
    X(avformat_open_input)                                                                                             \
    X(avformat_write_header)                                                                                           \
    X(avio_alloc_context)                                                                                              \
    X(avio_closep)                                                                                                     \
    X(avio_context_free)                                                                                               \
    X(avio_open)                                                                                                       \
    X(avio_seek)                                                                                                       \
    X(avio_size)                                                                                                       \
    X(swr_alloc_set_opts2)                                                                                             \
    X(swr_convert)                                                                                                     \
    X(swr_free)                                                                                                        \
    X(swr_get_out_samples)                                                                                             \
    X(swr_init)                                                                                                        \
    X(sws_freeContext)                                                                                                 \
    X(sws_getContext)                                                                                                  \
    X(sws_scale)

namespace {

// Indexes gFunctions. The enumerators follow the list, from av_audio_fifo_alloc at 0 to sws_scale
// at 77, and count comes last, so with the 78 entries listed it is 78 and sizes the table. Being
// scoped, the enumerators don't clash with the extern "C" functions of the same names; T2_CALL
// reaches them as Symbol::name.
enum class Symbol {
#define T2_ENUMERATOR(name) name,
    T2_FFMPEG_FUNCTIONS(T2_ENUMERATOR)
#undef T2_ENUMERATOR
        count
};

// The same expansion with # turns each entry into its string, so
// kSymbolNames[size_t(Symbol::av_free)] is "av_free". These are the strings dlsym looks for, and
// as C names they carry no mangling.
const char* const kSymbolNames[] = {
#define T2_NAME(name) #name,
    T2_FFMPEG_FUNCTIONS(T2_NAME)
#undef T2_NAME
};

// Builds a shared-library file name from the major version in the headers compiled against.
// AV_STRINGIFY expands the version macro before making it a string, where #major would give the
// macro's own name; a major of 60 gives "libavformat.so.60". Asking for that exact major means the
// library loaded has the interface these headers describe.
#define T2_SONAME(lib, major) "lib" #lib ".so." AV_STRINGIFY(major)
// libavformat brings libavcodec, libavutil and libswresample with it.
const char* const kLibraries[] = { T2_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR),
    T2_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR), T2_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR),
    T2_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR), T2_SONAME(swscale, LIBSWSCALE_VERSION_MAJOR) };
#undef T2_SONAME

// One function address per Symbol, in the same order. As a namespace-scope array it starts zeroed.
// load() writes every entry once and nothing writes it afterwards, and the static in resolved()
// orders those writes before any later read, so wrappers on any thread read it without a lock.
void* gFunctions[size_t(Symbol::count)];

// `what` is either the dynamic loader's message for a library that would not open, or the name of
// a function found in none of them.
[[noreturn]] void cannotLoad(const char* what)
{
    // FFmpeg is as much a part of the installation as the program: without it nothing
    // the program does with audio files could go on, as a missing library at start
    // would not have let it begin.
    std::fprintf(stderr, "Tessaro2 cannot load FFmpeg: %s\n", what);
    // Because of this, resolved() never hands a wrapper a null address.
    std::abort();
}

// Runs once, from resolved(). RTLD_NOW makes dlopen bind all of a library's own references at
// once, so a library with broken dependencies fails here and not in the middle of some later call.
// RTLD_LOCAL keeps the libraries' symbols out of the global scope, so libraries loaded afterwards
// don't bind to them.
void load()
{
    // Sized by the list of libraries at compile time. The handles are never closed, and the
    // addresses stored in gFunctions stay valid only while their libraries stay loaded.
    void* handles[std::size(kLibraries)];
    // All five are opened before any lookup, and the first that fails ends the process with
    // dlerror's text.
    for (size_t i = 0; i < std::size(kLibraries); ++i)
        if (!(handles[i] = dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL)))
            cannotLoad(dlerror());
    for (size_t s = 0; s < size_t(Symbol::count); ++s) {
        // Tries the handles in kLibraries order and keeps the first hit. A lookup through a handle
        // also covers the libraries it pulled in, so av_free, from libavutil, is already found
        // through the libavformat handle. The sws_ functions come from the libswscale handle at
        // the latest.
        for (void* handle : handles)
            if ((gFunctions[s] = dlsym(handle, kSymbolNames[s])))
                break;
        // The inner loop leaves the entry null only when no handle had the name. Ending here
        // guarantees that every entry is set once load() returns.
        if (!gFunctions[s])
            cannotLoad(kSymbolNames[s]);
    }
}

// The only way to the table. The first call runs load(). C++ runs a function-local static's
// initializer once, and concurrent first callers wait for it to finish, so two threads making
// their first FFmpeg call together still load the libraries once. Later calls cost a guard check
// and an array read.
void* resolved(Symbol symbol)
{
    // The comma expression runs load() for its effect and gives the static a value. Only the
    // initialization matters; the value is never used.
    static const bool loaded = (load(), true);
    (void)loaded;
    return gFunctions[size_t(symbol)];
}

} // namespace

// Turns the stored address into a pointer of the exact type of the FFmpeg function of that name.
// decltype(&::name) takes the header's prototype, with :: choosing the global function over the
// Symbol enumerator. For example, T2_CALL(av_free)(ptr) becomes reinterpret_cast<void
// (*)(void*)>(resolved(Symbol::av_free))(ptr). Each use takes the type and the index from the same
// name, so the two cannot disagree.
#define T2_CALL(name) reinterpret_cast<decltype(&::name)>(resolved(Symbol::name))

extern "C" {

AVAudioFifo* av_audio_fifo_alloc(enum AVSampleFormat sample_fmt, int channels, int nb_samples)
{
    return T2_CALL(av_audio_fifo_alloc)(sample_fmt, channels, nb_samples);
}

void av_audio_fifo_free(AVAudioFifo* af) { T2_CALL(av_audio_fifo_free)(af); }

int av_audio_fifo_read(AVAudioFifo* af, void** data, int nb_samples)
{
    return T2_CALL(av_audio_fifo_read)(af, data, nb_samples);
}

int av_audio_fifo_size(AVAudioFifo* af) { return T2_CALL(av_audio_fifo_size)(af); }

int av_audio_fifo_write(AVAudioFifo* af, void** data, int nb_samples)
{
    return T2_CALL(av_audio_fifo_write)(af, data, nb_samples);
}

int av_channel_layout_compare(const AVChannelLayout* chl, const AVChannelLayout* chl1)
{
    return T2_CALL(av_channel_layout_compare)(chl, chl1);
}

int av_channel_layout_copy(AVChannelLayout* dst, const AVChannelLayout* src)
{
    return T2_CALL(av_channel_layout_copy)(dst, src);
}

void av_channel_layout_default(AVChannelLayout* ch_layout, int nb_channels)
{
    T2_CALL(av_channel_layout_default)(ch_layout, nb_channels);
}

void av_channel_layout_uninit(AVChannelLayout* channel_layout) { T2_CALL(av_channel_layout_uninit)(channel_layout); }

// The opaque cursor belongs to the caller and passes through untouched. The library keeps its
// place in it between calls.
const AVInputFormat* av_demuxer_iterate(void** opaque) { return T2_CALL(av_demuxer_iterate)(opaque); }

void av_dict_free(AVDictionary** m) { T2_CALL(av_dict_free)(m); }

AVDictionaryEntry* av_dict_get(const AVDictionary* m, const char* key, const AVDictionaryEntry* prev, int flags)
{
    return T2_CALL(av_dict_get)(m, key, prev, flags);
}

int av_dict_set(AVDictionary** pm, const char* key, const char* value, int flags)
{
    return T2_CALL(av_dict_set)(pm, key, value, flags);
}

int av_dict_set_int(AVDictionary** pm, const char* key, int64_t value, int flags)
{
    return T2_CALL(av_dict_set_int)(pm, key, value, flags);
}

int av_find_best_stream(AVFormatContext* ic, enum AVMediaType type, int wanted_stream_nb, int related_stream,
    const AVCodec** decoder_ret, int flags)
{
    return T2_CALL(av_find_best_stream)(ic, type, wanted_stream_nb, related_stream, decoder_ret, flags);
}

// The call through the table is the whole body. A call like this one may be the program's first
// and so pay for loading all five libraries.
AVFrame* av_frame_alloc() { return T2_CALL(av_frame_alloc)(); }

void av_frame_free(AVFrame** frame) { T2_CALL(av_frame_free)(frame); }

int av_frame_get_buffer(AVFrame* frame, int align) { return T2_CALL(av_frame_get_buffer)(frame, align); }

int av_frame_is_writable(AVFrame* frame) { return T2_CALL(av_frame_is_writable)(frame); }

void av_frame_unref(AVFrame* frame) { T2_CALL(av_frame_unref)(frame); }

void av_free(void* ptr) { T2_CALL(av_free)(ptr); }

// Takes the address of the pointer as void*, as the header declares it. The library frees the
// block and nulls the caller's pointer.
void av_freep(void* ptr) { T2_CALL(av_freep)(ptr); }

int av_get_bytes_per_sample(enum AVSampleFormat sample_fmt) { return T2_CALL(av_get_bytes_per_sample)(sample_fmt); }

enum AVSampleFormat av_get_packed_sample_fmt(enum AVSampleFormat sample_fmt)
{
    return T2_CALL(av_get_packed_sample_fmt)(sample_fmt);
}

const char* av_get_sample_fmt_name(enum AVSampleFormat sample_fmt)
{
    return T2_CALL(av_get_sample_fmt_name)(sample_fmt);
}

int av_interleaved_write_frame(AVFormatContext* s, AVPacket* pkt)
{
    return T2_CALL(av_interleaved_write_frame)(s, pkt);
}

// The va_list is forwarded as it was received. This wrapper neither starts nor ends it, so the
// caller's va_start and va_end still bracket its use.
int av_log_format_line2(void* ptr, int level, const char* fmt, va_list vl, char* line, int line_size, int* print_prefix)
{
    return T2_CALL(av_log_format_line2)(ptr, level, fmt, vl, line, line_size, print_prefix);
}

int av_log_get_level() { return T2_CALL(av_log_get_level)(); }

// The callback is the program's own function, handed to the library as it is. The library later
// calls it directly, not through this file.
void av_log_set_callback(void (*callback)(void*, int, const char*, va_list)) { T2_CALL(av_log_set_callback)(callback); }

void av_log_set_level(int level) { T2_CALL(av_log_set_level)(level); }

void* av_malloc(size_t size) { return T2_CALL(av_malloc)(size); }

int av_opt_set_int(void* obj, const char* name, int64_t val, int search_flags)
{
    return T2_CALL(av_opt_set_int)(obj, name, val, search_flags);
}

int av_opt_set_sample_fmt(void* obj, const char* name, enum AVSampleFormat fmt, int search_flags)
{
    return T2_CALL(av_opt_set_sample_fmt)(obj, name, fmt, search_flags);
}

AVPacket* av_packet_alloc() { return T2_CALL(av_packet_alloc)(); }

void av_packet_free(AVPacket** pkt) { T2_CALL(av_packet_free)(pkt); }

uint8_t* av_packet_get_side_data(const AVPacket* pkt, enum AVPacketSideDataType type, size_t* size)
{
    return T2_CALL(av_packet_get_side_data)(pkt, type, size);
}

// Passes the two AVRational structs by value, as the prototype declares.
void av_packet_rescale_ts(AVPacket* pkt, AVRational tb_src, AVRational tb_dst)
{
    T2_CALL(av_packet_rescale_ts)(pkt, tb_src, tb_dst);
}

void av_packet_unref(AVPacket* pkt) { T2_CALL(av_packet_unref)(pkt); }

int av_probe_input_buffer2(AVIOContext* pb, const AVInputFormat** fmt, const char* url, void* logctx,
    unsigned int offset, unsigned int max_probe_size)
{
    return T2_CALL(av_probe_input_buffer2)(pb, fmt, url, logctx, offset, max_probe_size);
}

int av_read_frame(AVFormatContext* s, AVPacket* pkt) { return T2_CALL(av_read_frame)(s, pkt); }

int64_t av_rescale(int64_t a, int64_t b, int64_t c) { return T2_CALL(av_rescale)(a, b, c); }

int64_t av_rescale_q(int64_t a, AVRational bq, AVRational cq) { return T2_CALL(av_rescale_q)(a, bq, cq); }

int av_sample_fmt_is_planar(enum AVSampleFormat sample_fmt) { return T2_CALL(av_sample_fmt_is_planar)(sample_fmt); }

int av_strerror(int errnum, char* errbuf, size_t errbuf_size)
{
    return T2_CALL(av_strerror)(errnum, errbuf, errbuf_size);
}

int av_write_trailer(AVFormatContext* s) { return T2_CALL(av_write_trailer)(s); }

AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) { return T2_CALL(avcodec_alloc_context3)(codec); }

const AVCodec* avcodec_find_encoder(enum AVCodecID id) { return T2_CALL(avcodec_find_encoder)(id); }

const AVCodec* avcodec_find_encoder_by_name(const char* name) { return T2_CALL(avcodec_find_encoder_by_name)(name); }

void avcodec_free_context(AVCodecContext** avctx) { T2_CALL(avcodec_free_context)(avctx); }

int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options)
{
    return T2_CALL(avcodec_open2)(avctx, codec, options);
}

int avcodec_parameters_from_context(AVCodecParameters* par, const AVCodecContext* codec)
{
    return T2_CALL(avcodec_parameters_from_context)(par, codec);
}

int avcodec_parameters_to_context(AVCodecContext* codec, const AVCodecParameters* par)
{
    return T2_CALL(avcodec_parameters_to_context)(codec, par);
}

int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame)
{
    return T2_CALL(avcodec_receive_frame)(avctx, frame);
}

int avcodec_receive_packet(AVCodecContext* avctx, AVPacket* avpkt)
{
    return T2_CALL(avcodec_receive_packet)(avctx, avpkt);
}

int avcodec_send_frame(AVCodecContext* avctx, const AVFrame* frame)
{
    return T2_CALL(avcodec_send_frame)(avctx, frame);
}

int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt)
{
    return T2_CALL(avcodec_send_packet)(avctx, avpkt);
}

AVFormatContext* avformat_alloc_context() { return T2_CALL(avformat_alloc_context)(); }

int avformat_alloc_output_context2(
    AVFormatContext** ctx, const AVOutputFormat* oformat, const char* format_name, const char* filename)
{
    return T2_CALL(avformat_alloc_output_context2)(ctx, oformat, format_name, filename);
}

// Takes the context's address so that the library can free the context and null the caller's
// pointer.
void avformat_close_input(AVFormatContext** s) { T2_CALL(avformat_close_input)(s); }

int avformat_find_stream_info(AVFormatContext* ic, AVDictionary** options)
{
    return T2_CALL(avformat_find_stream_info)(ic, options);
}

void avformat_free_context(AVFormatContext* s) { T2_CALL(avformat_free_context)(s); }

AVStream* avformat_new_stream(AVFormatContext* s, const AVCodec* c) { return T2_CALL(avformat_new_stream)(s, c); }

int avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options)
{
    return T2_CALL(avformat_open_input)(ps, url, fmt, options);
}

int avformat_write_header(AVFormatContext* s, AVDictionary** options)
{
    return T2_CALL(avformat_write_header)(s, options);
}

// The three callbacks are program functions that the library stores in the context and calls
// itself. Only this setup call goes through the table.
AVIOContext* avio_alloc_context(unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
    int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
    int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
    int64_t (*seek)(void* opaque, int64_t offset, int whence))
{
    return T2_CALL(avio_alloc_context)(buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek);
}

int avio_closep(AVIOContext** s) { return T2_CALL(avio_closep)(s); }

void avio_context_free(AVIOContext** s) { T2_CALL(avio_context_free)(s); }

int avio_open(AVIOContext** s, const char* url, int flags) { return T2_CALL(avio_open)(s, url, flags); }

int64_t avio_seek(AVIOContext* s, int64_t offset, int whence) { return T2_CALL(avio_seek)(s, offset, whence); }

int64_t avio_size(AVIOContext* s) { return T2_CALL(avio_size)(s); }

// The nine arguments are forwarded in their declared order. Only the types are checked against the
// header, so swapping a pair of same-typed arguments, such as the two sample rates, would still
// compile.
int swr_alloc_set_opts2(struct SwrContext** ps, AVChannelLayout* out_ch_layout, enum AVSampleFormat out_sample_fmt,
    int out_sample_rate, AVChannelLayout* in_ch_layout, enum AVSampleFormat in_sample_fmt, int in_sample_rate,
    int log_offset, void* log_ctx)
{
    return T2_CALL(swr_alloc_set_opts2)(ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt,
        in_sample_rate, log_offset, log_ctx);
}

int swr_convert(struct SwrContext* s, uint8_t** out, int out_count, const uint8_t** in, int in_count)
{
    return T2_CALL(swr_convert)(s, out, out_count, in, in_count);
}

void swr_free(struct SwrContext** s) { T2_CALL(swr_free)(s); }

int swr_get_out_samples(struct SwrContext* s, int in_samples) { return T2_CALL(swr_get_out_samples)(s, in_samples); }

int swr_init(struct SwrContext* s) { return T2_CALL(swr_init)(s); }

void sws_freeContext(struct SwsContext* swsContext) { T2_CALL(sws_freeContext)(swsContext); }

struct SwsContext* sws_getContext(int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH,
    enum AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter, SwsFilter* dstFilter, const double* param)
{
    return T2_CALL(sws_getContext)(srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param);
}

// Array parameters are pointers in a prototype, so decltype(&::sws_scale) names a function taking
// const uint8_t* const*, and the arrays pass straight through.
int sws_scale(struct SwsContext* c, const uint8_t* const srcSlice[], const int srcStride[], int srcSliceY,
    int srcSliceH, uint8_t* const dst[], const int dstStride[])
{
    return T2_CALL(sws_scale)(c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride);
}
} // extern "C"
