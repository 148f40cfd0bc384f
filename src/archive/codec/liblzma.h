// Inside the codec module: liblzma's stream decoders, which read xz, lzma and lzip alike once
// begun for their format (xz.cpp).
#pragma once

#include <lzma.h>

#include "archive/codec/coder.h"

// liblzma's words for its error codes.
const char* xz_reason(lzma_ret code);

// A member decoded by liblzma: each format's own begin() starts `stream` for it.
struct LiblzmaDecoder : CodecDecoder {
    lzma_stream stream = LZMA_STREAM_INIT;

    ~LiblzmaDecoder() override { lzma_end(&stream); }
    DecodeStep step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool finish,
                    std::string& reason) override;
};
