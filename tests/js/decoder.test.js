// The JavaScript decoder's tests, for Node's test runner:
//
//   ORB_IOT_JS_ORACLE=BUILD/oracle node --test tests/js/
//
// ORB_IOT_JS_ORACLE names the built oracle.c, which decodes with the C
// library; the tests that compare with it are skipped without it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { execFileSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const DECODER = path.join(ROOT, 'js', 'orb_iot_decoder.js');
const { decodeUplink } = require(DECODER);
const batch = require('./batch.js');

const ORACLE = process.env.ORB_IOT_JS_ORACLE || '';
const NO_ORACLE = ORACLE ? false : 'ORB_IOT_JS_ORACLE is not set';

const UNPACK_FAILED = 'native unpack failed';

function hex(s) {
    return [...Buffer.from(s.replace(/\s+/g, ''), 'hex')];
}

function crc16(bytes) {
    let crc = 0xffff;
    for (const b of bytes) {
        crc ^= b << 8;
        for (let k = 0; k < 8; k++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
    }
    return crc;
}

// A packet from its header fields and payload, with a correct checksum.
function packet({ magic = 0x4f52, version = 1, flags, count, first = [0, 0, 0, 0], units = 10000 }, payload) {
    const body = [magic & 0xff, magic >> 8, version, flags, count & 0xff, count >> 8, ...first,
        units & 0xff, units >> 8, ...payload];
    const crc = crc16(body);
    return [...body, crc & 0xff, crc >> 8];
}

// The same text for the C library's result and for the decoder's.
function cDecode(packets) {
    return execFileSync(ORACLE, ['decode'], {
        input: packets.map((p) => Buffer.from(p).toString('hex') + '\n').join(''),
        maxBuffer: 1 << 30,
    }).toString().split('\n').slice(0, packets.length);
}

function jsDecode(packets) {
    const text = packets.map((p) => Buffer.from(p).toString('hex') + '\n').join('');
    return batch.run(text, decodeUplink).split('\n').slice(0, packets.length);
}

function assertRefused(result) {
    assert.equal(result.data, undefined);
    assert.equal(result.errors.length, 1);
    assert.ok(result.errors[0].startsWith(UNPACK_FAILED + ': '), result.errors[0]);
}

const WORKED = {
    bit_plain: hex('52 4F 01 41 04 00 00 00 C0 3F 64 00 92 81 00 00 8D 3F'),
    bit_zero_run: hex('53 4F 01 81 08 00 00 00 00 C0 C4 09 41 D5 40 FC 48'),
    byte: hex('52 4F 01 00 05 00 00 00 20 41 88 13 22 A2 B2 D1'),
    word: hex('52 4F 01 40 04 00 00 00 00 00 10 27 74 03 F8 2F'),
};

test('the worked packet of each layout decodes to its samples and header', () => {
    const cases = [
        ['bit_plain', [1.5, 1.5 + 0.01 * 2, 1.5 + 0.01 * 2 + 0.01 * 2, 1.5 + 0.01 * 2 + 0.01 * 2], 1, 0.01],
        ['bit_zero_run', [-2, -2, -2, -2, -2, -2, -3.5, -3.5], 2, 0.25],
        ['byte', [10, 10.5, 11, 7, 3], 0, 0.5],
        ['word', [0, 34, 68, 102], 1, 1],
    ];
    for (const [layout, samples, mode, step] of cases) {
        const { data, errors, warnings } = decodeUplink({ bytes: WORKED[layout], fPort: 2 });
        assert.deepEqual(errors, []);
        assert.deepEqual(warnings, []);
        assert.deepEqual(data, {
            samples, count: samples.length, preset: 'temperature', preset_id: 0, mode, layout,
            first_sample: samples[0], step,
        });
    }
    // Changing any byte of a packet makes it fail (checksum, or a check before it).
    for (const p of Object.values(WORKED)) {
        for (let i = 0; i < p.length; i++) {
            const q = p.slice();
            q[i] ^= 0x10;
            assertRefused(decodeUplink({ bytes: q }));
        }
    }
});

// 64-bit FNV-1a over the samples' bit patterns, least significant byte
// first: the hash the determinism record holds.
function hashSamples(samples) {
    const view = new DataView(new ArrayBuffer(8));
    let h = 0xcbf29ce484222325n;
    for (const x of samples) {
        view.setFloat64(0, x, true);
        for (let b = 0; b < 8; b++) {
            h ^= BigInt(view.getUint8(b));
            h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
        }
    }
    return h.toString(16).padStart(16, '0');
}

function hashBytes(bytes) {
    let h = 0xcbf29ce484222325n;
    for (const b of bytes) {
        h ^= BigInt(b);
        h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
    }
    return h.toString(16).padStart(16, '0');
}

function readRecord() {
    const record = new Map();
    const text = fs.readFileSync(path.join(ROOT, 'tools', 'determinism', 'expected.txt'), 'utf8');
    for (const line of text.split('\n')) {
        const [series, settings, ...fields] = line.split(' ');
        if (!settings) continue;
        record.set(series + ' ' + settings, Object.fromEntries(fields.map((f) => f.split('='))));
    }
    return record;
}

test('the decoded samples hash as the determinism record says', { skip: NO_ORACLE }, () => {
    const record = readRecord();
    const worked = { bit_plain: 'packet-bit-plain', bit_zero_run: 'packet-bit-zero-run', byte: 'packet-byte', word: 'packet-word' };
    for (const [layout, name] of Object.entries(worked)) {
        const { data } = decodeUplink({ bytes: WORKED[layout] });
        assert.equal(hashSamples(data.samples), record.get(name + ' dec=' + data.samples.length).samples, name);
    }
    // Every packet the library writes of the recorded series: a packet per
    // preset setting, and all the packets of each bounded run in a row.
    const dirs = ['data/sensors', 'tools/determinism/series'].map((d) => path.join(ROOT, d));
    const lines = execFileSync(ORACLE, ['encode', ...dirs], { maxBuffer: 1 << 30 }).toString().trim().split('\n');
    const runs = new Map();
    for (const line of lines) {
        const [series, settings, packetHex] = line.split(' ');
        const key = series + ' ' + settings;
        if (!runs.has(key)) runs.set(key, { bytes: [], samples: [] });
        const run = runs.get(key);
        const bytes = hex(packetHex);
        const { data, errors } = decodeUplink({ bytes });
        assert.deepEqual(errors, [], key);
        run.bytes.push(...bytes);
        for (const x of data.samples) run.samples.push(x);
    }
    // The record may hold more cases than these; each of these it holds must match.
    let checked = 0;
    for (const [key, run] of runs) {
        const expected = record.get(key);
        if (!expected) continue;
        assert.equal(hashBytes(run.bytes), expected.pkt, key + ': not the recorded packets');
        assert.equal(hashSamples(run.samples), expected.samples, key);
        checked++;
    }
    // 16 series, 12 preset settings and 8 bounded runs, less the 16 cases
    // that the encoders refuse.
    assert.ok(checked >= 16 * 20 - 16, checked + ' cases checked');
});

// Packets at the edges of every check, each decoded by the C library and by
// this decoder.
function edgePackets() {
    // n zero tokens of run 1 (prefix 00), two bits each.
    const zeroRunTokens = (n) => new Array(Math.ceil((2 * n) / 8)).fill(0);
    return {
        'too short (13 bytes)': WORKED.byte.slice(0, 13),
        'empty payload, 1 sample': packet({ flags: 0x00, count: 1, first: [0, 0, 0x80, 0x3f] }, []),
        'magic in the wrong byte order': packet({ magic: 0x524f, flags: 0, count: 1 }, []),
        'magic 0x4F53 in the byte layout': packet({ magic: 0x4f53, flags: 0, count: 3 }, [0x22]),
        'version 0': packet({ version: 0, flags: 0, count: 1 }, []),
        'version 2': packet({ version: 2, flags: 0, count: 1 }, []),
        'checksum bytes swapped': (() => { const p = WORKED.byte.slice(); [p[14], p[15]] = [p[15], p[14]]; return p; })(),
        'mode 3 (flags 0xC0)': packet({ flags: 0xc0, count: 1 }, []),
        'flags 0xBF: mode 2, bit layout': packet({ flags: 0xbf, count: 2 }, [0x10, 0x00]),
        'flags 0x01: still the byte layout': packet({ flags: 0x01, count: 3 }, [0x22]),
        'word layout, odd payload': packet({ flags: 0x40, count: 4 }, [0x74, 0x03, 0x00]),
        'word layout, a run-0 word skipped': packet({ flags: 0x40, count: 4 }, [0x00, 0x80, 0x74, 0x03]),
        'byte layout, skipped bytes 0x00 and 0xE0': packet({ flags: 0, count: 3 }, [0x00, 0xe0, 0x22]),
        'byte layout, runs short of the count': packet({ flags: 0, count: 5, units: 1 }, [0x22]),
        'byte layout, runs past the count': packet({ flags: 0, count: 5, units: 1 }, [0x3f, 0x3f]),
        'byte layout, 8192 tokens': packet({ flags: 0, count: 65535, units: 3 }, new Array(8192).fill(0x21)),
        'byte layout, 8193 tokens': packet({ flags: 0, count: 65535, units: 3 }, new Array(8193).fill(0x21)),
        'word layout, 8193 tokens': packet({ flags: 0x40, count: 65535 }, new Array(8193).fill([0x20, 0x81]).flat()),
        'zero-run layout, 8192 tokens': packet({ magic: 0x4f53, flags: 0x41, count: 8193 }, zeroRunTokens(8192)),
        'zero-run layout, 8193 tokens': packet({ magic: 0x4f53, flags: 0x41, count: 8194 }, zeroRunTokens(8193)),
        'zero-run, k = 127 gives a run of 129': packet({ magic: 0x4f53, flags: 0x41, count: 130 }, [0x7f, 0x80]),
        'zero-run, explicit run 0': packet({ magic: 0x4f53, flags: 0x41, count: 3 }, [0xc0, 0x00, 0x00]),
        'plain, explicit run 0': packet({ flags: 0x41, count: 3 }, [0x80, 0x00, 0x00]),
        'plain, run of 127 in one token': packet({ flags: 0x41, count: 128 }, [0x80, 0x3f, 0x80]),
        'plain, runs one past the count': packet({ flags: 0x41, count: 127 }, [0x80, 0x3f, 0x80]),
        'bit layout, 2 samples and no payload': packet({ flags: 0x41, count: 2 }, []),
        'bit layout, 1 sample and zero bytes': packet({ flags: 0x41, count: 1 }, [0, 0]),
        'bit layout, 1 sample and a 0x01 byte': packet({ flags: 0x41, count: 1 }, [0x01]),
        'bit layout, two zero bytes after the last token': packet({ magic: 0x4f53, flags: 0x41, count: 5 }, [0x00, 0x00, 0x00]),
        'bit layout, 0x80 after the last token': packet({ magic: 0x4f53, flags: 0x41, count: 5 }, [0x00, 0x80]),
        'bit layout, a token cut by the end': packet({ flags: 0x41, count: 3 }, [0x92]),
        'sample count 0': packet({ flags: 0x41, count: 0 }, []),
        'first sample -0.0, zero increments': packet({ flags: 0, count: 3, first: [0, 0, 0, 0x80] }, [0x02]),
        'first sample NaN': packet({ flags: 0, count: 3, first: [1, 0, 0xc0, 0x7f] }, [0x22]),
        'first sample -infinity': packet({ flags: 0x41, count: 4, first: [0, 0, 0x80, 0xff] }, [0x92, 0x81, 0, 0]),
        'first sample the least subnormal': packet({ flags: 0, count: 2, first: [1, 0, 0, 0], units: 0 }, [0x21]),
        'first sample the binary32 nearest 0.1': packet({ flags: 0, count: 1, first: [0xcd, 0xcc, 0xcc, 0x3d] }, []),
        'step_units 65535, symbol 7 level 255': packet({ flags: 0x81, count: 4, units: 65535 }, [0xff, 0xc1, 0x80]),
    };
}

test('edge packets: the C library and this decoder agree on each', { skip: NO_ORACLE }, () => {
    const list = edgePackets();
    const names = Object.keys(list);
    const packets = names.map((n) => list[n]);
    const c = cDecode(packets);
    const js = jsDecode(packets);
    names.forEach((name, i) => assert.equal(js[i], c[i], name));
    // Both outcomes occur among them, and the C library's refusals are all -2.
    assert.ok(c.some((l) => l === '-2') && c.some((l) => !l.startsWith('-')));
    assert.ok(c.every((l) => l === '-2' || !l.startsWith('-')));
});

test('what a packet the C library accepts with fewer samples says', () => {
    const list = edgePackets();
    const short = decodeUplink({ bytes: list['byte layout, runs short of the count'] });
    assert.equal(short.data.samples.length, 3);
    assert.equal(short.data.count, 5);
    assert.deepEqual(short.warnings, ['the runs cover 3 of the 5 samples the header counts']);
    const empty = decodeUplink({ bytes: list['sample count 0'] });
    assert.deepEqual(empty.data.samples, []);
    assert.deepEqual(empty.warnings, ['the packet holds no samples']);
    const negativeZero = decodeUplink({ bytes: list['first sample -0.0, zero increments'] });
    assert.ok(Object.is(negativeZero.data.samples[0], -0));
    assert.ok(Object.is(negativeZero.data.samples[1], 0));
    const nan = decodeUplink({ bytes: list['first sample NaN'] }).data.samples;
    assert.ok(nan.length === 3 && nan.every(Number.isNaN));
    const noName = decodeUplink({ bytes: packet({ flags: 0x3c, count: 1 }, []) }).data;
    assert.equal(noName.preset, null);
    assert.equal(noName.preset_id, 15);
});

test('input that is not a packet is refused, never thrown', () => {
    const throwing = {};
    Object.defineProperty(throwing, 'bytes', { get() { throw new Error('no'); } });
    const byteThrowing = new Proxy(WORKED.byte, { get(t, k) { if (k === '3') throw new Error('no'); return t[k]; } });
    const sparse = WORKED.byte.slice();
    delete sparse[7];
    const cases = {
        'no input': undefined,
        'null input': null,
        'a number': 5,
        'no bytes': { fPort: 1 },
        'bytes null': { bytes: null },
        'bytes a string': { bytes: 'RO\x01' },
        'bytes a number': { bytes: 14 },
        'a value of 256': { bytes: [...WORKED.byte.slice(0, 15), 256] },
        'a value of -1': { bytes: [-1, ...WORKED.byte.slice(1)] },
        'a value of 1.5': { bytes: [...WORKED.byte.slice(0, 4), 1.5, ...WORKED.byte.slice(5)] },
        'a NaN': { bytes: [NaN, ...WORKED.byte.slice(1)] },
        'a string digit': { bytes: ['82', ...WORKED.byte.slice(1)] },
        'a hole': { bytes: sparse },
        'a length past the elements': { bytes: { 0: 0x52, 1: 0x4f, length: 16 } },
        'a length of 2^53': { bytes: { 0: 0x52, length: 2 ** 53 } },
        'a negative length': { bytes: { length: -1 } },
        'an infinite length': { bytes: { length: Infinity } },
        'a fractional length': { bytes: { length: 14.5 } },
        'a getter that throws': throwing,
        'an element that throws': { bytes: byteThrowing },
    };
    for (const [name, input] of Object.entries(cases)) {
        let result;
        assert.doesNotThrow(() => { result = decodeUplink(input); }, name);
        assertRefused(result);
    }
    // Typed arrays and Node buffers are arrays of byte values too.
    for (const bytes of [Uint8Array.from(WORKED.byte), Buffer.from(WORKED.byte)]) {
        assert.deepEqual(decodeUplink({ bytes }).data.samples, [10, 10.5, 11, 7, 3]);
    }
});

test('a payload formatter runtime: a plain ES5.1 script under 40,960 bytes', () => {
    const source = fs.readFileSync(DECODER, 'utf8');
    assert.ok(Buffer.byteLength(source) < 40960, Buffer.byteLength(source) + ' bytes');
    // A context without modules, and without the built-ins that came after
    // ECMAScript 5.1: the decoder must not need them.
    const context = vm.createContext({});
    vm.runInContext(`
        for (const name of ['Map', 'Set', 'WeakMap', 'Symbol', 'Promise', 'Proxy', 'Reflect',
                            'ArrayBuffer', 'DataView', 'Uint8Array', 'Float32Array', 'Float64Array',
                            'BigInt']) delete globalThis[name];
        for (const name of ['fround', 'imul', 'clz32', 'trunc', 'sign', 'log2'])
            delete Math[name];
        for (const name of ['from', 'of']) delete Array[name];
        for (const name of ['fill', 'find', 'findIndex', 'includes']) delete Array.prototype[name];
        delete Number.isInteger; delete Number.isNaN; delete Object.assign;
        delete String.prototype.padStart; delete String.prototype.repeat;`, context);
    vm.runInContext(source, context);
    assert.equal(typeof context.decodeUplink, 'function');
    const run = vm.runInContext('(function (b) { return JSON.stringify(decodeUplink({bytes: b, fPort: 1})); })', context);
    for (const p of Object.values(WORKED))
        assert.deepEqual(JSON.parse(run(p)), JSON.parse(JSON.stringify(decodeUplink({ bytes: p }))));
});

test('the example in docs/javascript.md prints what the page shows', () => {
    const doc = fs.readFileSync(path.join(ROOT, 'docs', 'javascript.md'), 'utf8');
    const blocks = [...doc.matchAll(/```(\w+)\n([\s\S]*?)```/g)];
    const program = blocks.find((b) => b[1] === 'js' && b[2].includes("require('./js/orb_iot_decoder.js')"));
    const shown = blocks[blocks.indexOf(program) + 1];
    assert.ok(program && shown && shown[1] === 'text', 'the example and its output');
    const out = execFileSync(process.execPath, ['-e', program[2]], { cwd: ROOT }).toString();
    assert.equal(out, shown[2]);
});
