/*
 * orb_iot packet decoder for JavaScript.
 *
 * One file, ECMAScript 5.1, no dependencies.  It serves two kinds of caller:
 *
 *   - a LoRaWAN network server's payload formatter, which evaluates the file
 *     as a plain script and calls decodeUplink(input) with input.bytes (an
 *     array of byte values) and input.fPort;
 *   - Node programs, which load it with require() (module.exports is set only
 *     where a module object exists, so the same file works in both).
 *
 * decodeUplink returns {data, errors, warnings}.  A packet the C library's
 * orb_iot_decode accepts gives
 *
 *   data.samples       the decoded samples, exactly the doubles the C
 *                      decoder writes, bit for bit
 *   data.count         the sample count the header records (samples.length is
 *                      smaller only for a step-mode packet whose runs end early)
 *   data.preset        the preset's name ("temperature" ... "generic"), or
 *                      null for the numbers 9 to 15
 *   data.preset_id     the preset number, 0 to 15
 *   data.mode          0 (step mode), 1 or 2 (magnitude modes)
 *   data.layout        "byte", "word", "bit_plain" or "bit_zero_run"
 *   data.first_sample  the stored 32-bit float, widened
 *   data.step          the step, step_units / 10000
 *
 * and errors [].  A packet the C decoder refuses (result -2,
 * ORB_IOT_ERR_INVALID) gives no data and one error, the library's own text
 * "native unpack failed" followed by the reason.  So does input that is not a
 * packet at all: no input.bytes, or a value in it that is not an integer from
 * 0 to 255.  The decoder never throws.
 *
 * Why the samples match the C decoder's to the bit: JavaScript numbers are
 * IEEE-754 doubles rounded to nearest, and the language has no fused
 * multiply-add, so performing the C decoder's operations in its order gives
 * its results.  Those operations are: the first sample widened from binary32
 * (exact, done here with integer arithmetic and exact powers of two), the
 * step as one division step_units / 10000, one multiplication per token for
 * its increment (the sign applied to the level first), and one addition per
 * sample.  The one thing JavaScript cannot reproduce is a NaN's payload and
 * sign: the language has a single NaN value, so a NaN sample decodes as NaN.
 */
var orbIotDecoder = (function () {
    'use strict';

    var UNPACK_FAILED = 'native unpack failed';
    var MIN_PACKET_SIZE = 14;       // 12 header bytes and the 2-byte checksum
    var HEADER_SIZE = 12;
    var MAX_TOKENS = 8192;          // a packet codes at most this many runs
    // Lengths are unsigned 32-bit in the C interface.
    var MAX_PACKET_SIZE = 4294967295;

    var PRESET_NAMES = ['temperature', 'vibration', 'accelerometer', 'pressure',
                        'gps_track', 'voltage', 'current', 'flow', 'generic'];

    // Step mode: symbol -> multiple of the step (there is no -4).
    var MULTIPLIERS = [0.0, 1.0, 2.0, 4.0, 8.0, -8.0, -2.0, -1.0];

    // Magnitude modes: magnitude index -> level, constants of the format.
    var LEVELS = [
        1, 1, 1, 1, 1, 2, 2, 2,
        2, 2, 2, 3, 3, 3, 3, 4,
        4, 4, 5, 5, 6, 6, 7, 8,
        8, 9, 10, 11, 12, 13, 14, 15,
        17, 18, 20, 22, 24, 26, 28, 31,
        34, 37, 40, 44, 48, 52, 57, 62,
        68, 74, 81, 89, 97, 106, 115, 126,
        138, 150, 164, 179, 196, 214, 233, 255
    ];

    // CRC-16/CCITT-FALSE one byte at a time: polynomial 0x1021, most
    // significant bit first.  Entry i is the CRC of the byte i from 0.
    var CRC_TABLE = (function () {
        var table = [], i, bit, crc;
        for (i = 0; i < 256; i++) {
            crc = i << 8;
            for (bit = 0; bit < 8; bit++)
                crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
            table.push(crc);
        }
        return table;
    }());

    // POW2[k + 149] = 2^k for k = -149 .. 127, each exact: doubling and
    // halving a power of two never rounds in this range.
    var POW2 = (function () {
        var table = [], k, v = 1;
        for (k = 0; k < 149; k++) v = v / 2;
        for (k = -149; k <= 127; k++) {
            table.push(v);
            v = v * 2;
        }
        return table;
    }());

    // Initial value 0xFFFF, no reflection, no final XOR; over bytes[0 .. end).
    function packetCrc16(bytes, end) {
        var crc = 0xFFFF, i;
        for (i = 0; i < end; i++)
            crc = (CRC_TABLE[(crc >> 8) ^ bytes[i]] ^ (crc << 8)) & 0xFFFF;
        return crc;
    }

    // The binary32 value of four little-endian bytes, as a double.  Every
    // finite binary32 is an integer below 2^24 times a power of two from
    // 2^-149 on, and that product is exact in double precision.
    function binary32(b0, b1, b2, b3) {
        var negative = b3 >= 128;
        var exponent = ((b3 & 0x7F) << 1) | (b2 >> 7);
        var fraction = ((b2 & 0x7F) << 16) | (b1 << 8) | b0;
        var value;
        if (exponent === 255) {
            if (fraction !== 0) return NaN;
            value = Infinity;
        } else if (exponent === 0) {
            value = fraction * POW2[0];                         // subnormal: f * 2^-149
        } else {
            value = (fraction + 8388608) * POW2[exponent - 1];  // (2^23 + f) * 2^(e-150)
        }
        return negative ? -value : value;
    }

    function failure(reason) {
        return { errors: [UNPACK_FAILED + ': ' + reason], warnings: [] };
    }

    // input.bytes as a plain array of byte values, or a failure.  Arrays,
    // typed arrays, Node buffers and array-like objects are read; a hole, a
    // length beyond the elements present or any value other than an integer
    // from 0 to 255 makes the input malformed.
    function readBytes(input) {
        if (input === null || typeof input !== 'object')
            return failure('the input is not an object with a "bytes" array');
        var source = input.bytes;
        if (source === null || typeof source !== 'object')
            return failure('input.bytes is missing or not an array of byte values');
        var length = source.length;
        if (typeof length !== 'number' || !(length >= 0) || length > MAX_PACKET_SIZE ||
                Math.floor(length) !== length)
            return failure('input.bytes has no valid length');
        var bytes = [], i, value;
        for (i = 0; i < length; i++) {
            value = source[i];
            if (typeof value !== 'number' || !(value >= 0 && value <= 255) ||
                    Math.floor(value) !== value)
                return failure('input.bytes[' + i + '] is not an integer from 0 to 255');
            bytes.push(value);
        }
        return { bytes: bytes };
    }

    // The header, or a failure.  The checks run in the C decoder's order.
    function parseHeader(bytes) {
        var len = bytes.length;
        if (len < MIN_PACKET_SIZE)
            return failure('a packet has at least ' + MIN_PACKET_SIZE + ' bytes, this one ' + len);
        var magic = bytes[0] | (bytes[1] << 8);
        if (magic !== 0x4F52 && magic !== 0x4F53) return failure('not a packet (bad magic)');
        if (bytes[2] !== 1) return failure('unsupported version ' + bytes[2]);
        if (packetCrc16(bytes, len - 2) !== (bytes[len - 2] | (bytes[len - 1] << 8)))
            return failure('checksum mismatch');
        var flags = bytes[3];
        if (flags >= 0xC0) return failure('invalid mode 3');
        var mode = flags >> 6;
        var layout;
        if (mode === 0) layout = 'byte';
        else if ((flags & 1) === 0) layout = 'word';
        else layout = (magic & 1) ? 'bit_zero_run' : 'bit_plain';
        return {
            layout: layout,
            mode: mode,
            adaptive: (flags & 2) !== 0,
            presetId: (flags >> 2) & 15,
            sampleCount: bytes[4] | (bytes[5] << 8),
            firstSample: binary32(bytes[6], bytes[7], bytes[8], bytes[9]),
            stepUnits: bytes[10] | (bytes[11] << 8)
        };
    }

    // Runs are kept as three parallel arrays: symbols, magnitudes, runs.
    function newTokens() {
        return { symbols: [], magnitudes: [], runs: [] };
    }

    function pushToken(tokens, symbol, magnitude, run) {
        tokens.symbols.push(symbol);
        tokens.magnitudes.push(magnitude);
        tokens.runs.push(run);
    }

    // Byte layout: symbol in bits 7-5, run 1-31 in bits 4-0.  A byte whose run
    // is 0 is skipped.  The runs' sum is not checked against the header.
    function unpackBytes(bytes, end, tokens) {
        for (var i = HEADER_SIZE; i < end; i++) {
            var run = bytes[i] & 31;
            if (run === 0) continue;
            if (tokens.runs.length === MAX_TOKENS) return 'more than ' + MAX_TOKENS + ' runs';
            pushToken(tokens, bytes[i] >> 5, 0, run);
        }
        return null;
    }

    // Word layout: big-endian 16-bit words, symbol in bits 15-13, magnitude
    // in 12-7, run 1-127 in 6-0.  Words with run 0 are skipped.
    function unpackWords(bytes, end, tokens) {
        if ((end - HEADER_SIZE) % 2 !== 0) return 'the word layout needs an even payload';
        for (var i = HEADER_SIZE; i < end; i += 2) {
            var word = (bytes[i] << 8) | bytes[i + 1];
            var run = word & 127;
            if (run === 0) continue;
            if (tokens.runs.length === MAX_TOKENS) return 'more than ' + MAX_TOKENS + ' runs';
            pushToken(tokens, word >> 13, (word >> 7) & 63, run);
        }
        return null;
    }

    // Both bit layouts, most significant bit first.  Tokens are read until
    // their runs cover exactly sampleCount - 1 samples; every bit after the
    // last token must be 0.
    //
    // Plain: E (1 bit), symbol (3), magnitude (6), and a 7-bit run 1-127 if E
    // is set, else run 1.  Zero-run: two prefix bits A R; 00 a zero run of 1,
    // 01 a zero run of k + 2 (7-bit k), 10 symbol and magnitude with run 1,
    // 11 symbol, magnitude and a 7-bit run 1-127.
    function unpackBits(bytes, end, zeroRun, sampleCount, tokens) {
        var position = 0;                          // bit index into the payload
        var bitLength = (end - HEADER_SIZE) * 8;

        // The next n bits (n <= 7) as an unsigned value, or -1 when fewer
        // remain; a failed read consumes nothing.
        function read(n) {
            if (position + n > bitLength) return -1;
            var value = 0;
            for (var k = 0; k < n; k++) {
                var p = position + k;
                var octet = bytes[HEADER_SIZE + Math.floor(p / 8)];
                value = (value << 1) | ((octet >> (7 - p % 8)) & 1);
            }
            position += n;
            return value;
        }

        if (sampleCount >= 2) {
            var target = sampleCount - 1, sum = 0;
            while (sum < target) {
                // fields: symbol and magnitude follow; explicit: a 7-bit run follows them.
                var symbol = 0, magnitude = 0, run = 1, fields, explicit;
                if (zeroRun) {
                    var a = read(1), r = read(1);
                    if (a < 0 || r < 0) return 'the payload ends inside a token';
                    fields = a === 1;
                    explicit = a === 1 && r === 1;
                    if (a === 0 && r === 1) {
                        var k = read(7);
                        if (k < 0) return 'the payload ends inside a token';
                        run = k + 2;
                    }
                } else {
                    var e = read(1);
                    if (e < 0) return 'the payload ends inside a token';
                    fields = true;
                    explicit = e === 1;
                }
                if (fields) {
                    symbol = read(3);
                    magnitude = symbol < 0 ? -1 : read(6);
                    if (magnitude < 0) return 'the payload ends inside a token';
                    if (explicit) {
                        run = read(7);
                        if (run < 0) return 'the payload ends inside a token';
                        if (run === 0) return 'a run of 0';
                    }
                }
                if (tokens.runs.length === MAX_TOKENS) return 'more than ' + MAX_TOKENS + ' runs';
                sum += run;
                if (sum > target) return 'the runs cover more samples than the header counts';
                pushToken(tokens, symbol, magnitude, run);
            }
        }
        // The padding of the last byte and any bytes after it must be zeros.
        while (position < bitLength) {
            if (position % 8 === 0) {
                if (bytes[HEADER_SIZE + position / 8] !== 0) return 'non-zero bits after the last run';
                position += 8;
            } else if (read(1) !== 0) {
                return 'non-zero bits after the last run';
            }
        }
        return null;
    }

    // Replays the runs from the first sample: one multiplication per token
    // for its increment, one addition per sample, stopping at the header's
    // count.  No sample is ever worked out as a product of the run length.
    function reconstruct(header, tokens) {
        var samples = [];
        var limit = header.sampleCount;
        if (limit === 0) return samples;
        // One division, not a multiplication by 0.0001: the two differ in the
        // last bit for many steps.
        var unit = header.stepUnits / 10000;
        var value = header.firstSample;
        samples.push(value);
        for (var t = 0; t < tokens.runs.length && samples.length < limit; t++) {
            var symbol = tokens.symbols[t];
            var factor;
            if (header.mode === 0) factor = MULTIPLIERS[symbol];
            else if (symbol === 0) factor = 0;
            else factor = symbol <= 4 ? LEVELS[tokens.magnitudes[t]] : -LEVELS[tokens.magnitudes[t]];
            var increment = unit * factor;
            var end = Math.min(limit, samples.length + tokens.runs[t]);
            while (samples.length < end) {
                value = value + increment;
                samples.push(value);
            }
        }
        return samples;
    }

    function decodeBytes(bytes) {
        var header = parseHeader(bytes);
        if (header.errors) return header;
        var end = bytes.length - 2;
        var tokens = newTokens();
        var problem;
        if (header.layout === 'byte') problem = unpackBytes(bytes, end, tokens);
        else if (header.layout === 'word') problem = unpackWords(bytes, end, tokens);
        else problem = unpackBits(bytes, end, header.layout === 'bit_zero_run', header.sampleCount, tokens);
        if (problem !== null) return failure(problem);

        var samples = reconstruct(header, tokens);
        var warnings = [];
        if (header.sampleCount === 0)
            warnings.push('the packet holds no samples');
        else if (samples.length < header.sampleCount)
            warnings.push('the runs cover ' + samples.length + ' of the ' + header.sampleCount +
                          ' samples the header counts');
        return {
            data: {
                samples: samples,
                count: header.sampleCount,
                preset: header.presetId < PRESET_NAMES.length ? PRESET_NAMES[header.presetId] : null,
                preset_id: header.presetId,
                mode: header.mode,
                layout: header.layout,
                first_sample: header.firstSample,
                step: header.stepUnits / 10000
            },
            errors: [],
            warnings: warnings
        };
    }

    function decodeUplink(input) {
        try {
            var read = readBytes(input);
            if (read.errors) return read;
            return decodeBytes(read.bytes);
        } catch (e) {
            // Reached only through input whose properties throw when read.
            return failure('the input could not be read');
        }
    }

    return { decodeUplink: decodeUplink };
}());

// The payload formatter's entry point.
function decodeUplink(input) {
    return orbIotDecoder.decodeUplink(input);
}

if (typeof module !== 'undefined' && module !== null && typeof module.exports === 'object') {
    module.exports = { decodeUplink: decodeUplink };
}
