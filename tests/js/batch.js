/*
 * Decodes packets given as lines of hexadecimal and prints what the decoder
 * made of each, in the text the C oracle (oracle.c decode) prints: "-2" for a
 * refused packet, else the number of samples and each sample's 16 hex digits
 * ("nan" for a NaN).  ECMAScript 5.1, so that Duktape and QuickJS run it as
 * well as Node: the bit patterns are worked out with exact arithmetic.
 */
var orbIotBatch = (function () {
    'use strict';

    // POW2[k + 1074] = 2^k for k = -1074 .. 1023, each exact.
    var POW2 = (function () {
        var table = [], k, v = 1;
        for (k = 0; k < 1074; k++) v = v / 2;
        for (k = -1074; k <= 1023; k++) {
            table.push(v);
            v = v * 2;
        }
        return table;
    }());
    var TWO_32 = 4294967296;

    function pow2(k) {
        return POW2[k + 1074];
    }

    function hex8(n) {
        var s = n.toString(16);
        while (s.length < 8) s = '0' + s;
        return s;
    }

    // The IEEE-754 bit pattern of x as 16 hex digits.
    function doubleHex(x) {
        if (x !== x) return 'nan';
        var sign = x < 0 || (x === 0 && 1 / x < 0) ? 1 : 0;
        if (sign) x = -x;
        var exponent, fraction;
        if (x === Infinity) {
            exponent = 2047;
            fraction = 0;
        } else if (x === 0) {
            exponent = 0;
            fraction = 0;
        } else if (x < pow2(-1022)) {
            exponent = 0;
            fraction = (x * pow2(1023)) * pow2(51);   // x * 2^1074, exact
        } else {
            var e = Math.floor(Math.log(x) / Math.LN2);
            if (e > 1023) e = 1023;
            if (e < -1022) e = -1022;
            while (pow2(e) > x) e--;
            while (e < 1023 && pow2(e + 1) <= x) e++;
            exponent = e + 1023;
            // x / 2^e in [1, 2), times 2^52: an integer below 2^53.
            var scaled = 52 - e > 1023 ? (x * pow2(1023)) * pow2(52 - e - 1023) : x * pow2(52 - e);
            fraction = scaled - 4503599627370496;
        }
        var high = Math.floor(fraction / TWO_32);
        var low = fraction - high * TWO_32;
        return hex8(sign * 2147483648 + exponent * 1048576 + high) + hex8(low);
    }

    function parseHex(line) {
        var bytes = [];
        for (var i = 0; i + 1 < line.length; i += 2) bytes.push(parseInt(line.substr(i, 2), 16));
        return bytes;
    }

    // text: packets one a line; decode: the decoder's decodeUplink.
    function run(text, decode) {
        var lines = text.split('\n'), out = [];
        if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
        for (var i = 0; i < lines.length; i++) {
            var result = decode({ bytes: parseHex(lines[i]), fPort: 1 });
            if (result.errors.length > 0) {
                out.push('-2');
                continue;
            }
            var samples = result.data.samples, parts = [String(samples.length)];
            for (var j = 0; j < samples.length; j++) parts.push(doubleHex(samples[j]));
            out.push(parts.join(' '));
        }
        return out.join('\n') + (out.length > 0 ? '\n' : '');
    }

    // Input that is not a packet, each of which the decoder must refuse with
    // an error and without throwing.  Returns "N refused", or what went wrong.
    function refuseBadInput(decode) {
        var packet = parseHex('524f0100050000002041881322a2b2d1');
        var throwing = {};
        Object.defineProperty(throwing, 'bytes', { get: function () { throw new Error('no'); } });
        var holey = packet.slice();
        delete holey[5];
        var cases = [undefined, null, 7, 'bytes', {}, { bytes: null }, { bytes: 'RO' },
                     { bytes: packet.concat([256]) }, { bytes: [-1].concat(packet) },
                     { bytes: packet.concat([0.5]) }, { bytes: packet.concat([NaN]) },
                     { bytes: packet.concat(['1']) }, { bytes: holey },
                     { bytes: { 0: 82, 1: 79, length: 16 } }, { bytes: { length: 9007199254740992 } },
                     { bytes: { length: -1 } }, { bytes: { length: Infinity } },
                     { bytes: { length: 1.5 } }, throwing];
        var problems = [];
        for (var i = 0; i < cases.length; i++) {
            try {
                var result = decode(cases[i]);
                if (!result || result.data !== undefined || result.errors.length !== 1 ||
                        result.errors[0].indexOf('native unpack failed: ') !== 0)
                    problems.push('case ' + i + ' not refused');
            } catch (e) {
                problems.push('case ' + i + ' threw ' + e);
            }
        }
        return problems.length > 0 ? problems.join('; ') : cases.length + ' refused';
    }

    return { run: run, doubleHex: doubleHex, refuseBadInput: refuseBadInput };
}());

if (typeof module !== 'undefined' && module !== null && typeof module.exports === 'object') {
    module.exports = orbIotBatch;
}
