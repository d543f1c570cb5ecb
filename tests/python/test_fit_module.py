"""The extension module orb_iot._orb_iot_fit: its contents and exports, the
C functions behind it (reached through its _C_API capsule), and how it
maps arguments and refusals to Python exceptions."""

import ctypes
import shutil
import subprocess
import sys
from importlib import metadata

import pytest

from test_native_module import run_python

ENCODE_SIGNATURE = "(samples, max_error, *, effort=0, mode=255, preset_id=8, max_bytes=0, max_samples=0)"


@pytest.fixture(scope="module")
def fit():
    from orb_iot import _orb_iot_fit

    return _orb_iot_fit


def test_module_contents(fit):
    assert fit.__name__ == "orb_iot._orb_iot_fit"
    signatures = {
        "encode_bounded": ENCODE_SIGNATURE,
        "encode_series_bounded": ENCODE_SIGNATURE[:-1] + ", workers=1)",
        "check_packet": "(packet)",
        "compress_frame": "(array, max_error, *, relative=False, effort=0, workers=1, progress=None)",
        "frame_info": "(data)",
        "decompress_frame": "(data, max_elements, *, workers=1)",
        "pack_container": "(packets)",
        "unpack_container": "(data)",
        "decode_packets": "(packets, *, workers=1, max_samples=None)",
        "StreamEncoder": "(max_error, *, max_bytes=0, max_samples=0, mode=255, preset_id=8)",
    }
    assert fit.__all__ == list(signatures)
    assert fit.__file__.endswith(".abi3.so")
    for name in fit.__all__:
        function = getattr(fit, name)
        assert function.__text_signature__ == signatures[name]
        assert function.__module__ == "orb_iot._orb_iot_fit"


def test_shared_object_exports_only_its_initialisation(fit):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", fit.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == [
        "PyInit__orb_iot_fit"]


class Options(ctypes.Structure):
    _fields_ = [("effort", ctypes.c_uint8), ("mode", ctypes.c_uint8),
                ("preset_id", ctypes.c_uint8), ("scratch", ctypes.c_void_p),
                ("scratch_size", ctypes.c_size_t)]


class Detail(ctypes.Structure):
    _fields_ = [("limit", ctypes.c_uint32), ("index", ctypes.c_uint64), ("value", ctypes.c_double)]


def c_functions(fit):
    """The capsule's table: default_options, scratch_size, encode, encode_series."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = ctypes.cast(get(fit._C_API, b"orb_iot._orb_iot_fit._C_API"),
                        ctypes.POINTER(ctypes.c_void_p * 4)).contents
    default_options = ctypes.CFUNCTYPE(Options)(table[0])
    scratch_size = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_uint64, ctypes.c_uint8)(table[1])
    encode_series = ctypes.CFUNCTYPE(
        ctypes.c_int64, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_double,
        ctypes.POINTER(Options), ctypes.c_void_p, ctypes.c_uint64,
        ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint64, ctypes.POINTER(ctypes.c_uint64),
        ctypes.POINTER(Detail))(table[3])
    return default_options, scratch_size, encode_series


def test_python_gives_the_packets_the_c_function_writes(fit):
    np = pytest.importorskip("numpy")
    default_options, scratch_size, encode_series = c_functions(fit)
    x = np.cumsum(np.random.default_rng(1).normal(size=20000)) * 0.05
    options = default_options()
    assert (options.effort, options.mode, options.preset_id) == (0, 255, 8)
    for effort, mode in ((0, 255), (1, 0), (1, 2)):
        options.effort, options.mode, options.preset_id = effort, mode, 4
        # The thorough effort works in scratch memory of the caller's.
        scratch = ctypes.create_string_buffer(max(scratch_size(x.size, effort), 1))
        options.scratch, options.scratch_size = ctypes.addressof(scratch), len(scratch)
        out = ctypes.create_string_buffer(14 * x.size)
        lengths = (ctypes.c_uint32 * x.size)()
        count, detail = ctypes.c_uint64(), Detail()
        total = encode_series(x.ctypes.data, x.size, 0.02, ctypes.byref(options), out, len(out),
                              lengths, x.size, ctypes.byref(count), ctypes.byref(detail))
        packets = fit.encode_series_bounded(x, 0.02, effort=effort, mode=mode, preset_id=4)
        assert [len(p) for p in packets] == list(lengths[:count.value])
        assert b"".join(packets) == out.raw[:total]
        first, covered = fit.encode_bounded(x, 0.02, effort=effort, mode=mode, preset_id=4)
        assert first == packets[0] and covered < x.size


def test_threads_encode_at_once_as_one_thread_does(fit):
    # The encoder runs without the interpreter lock, each thread in scratch
    # memory of its own: calls that overlap give what calls one by one give.
    np = pytest.importorskip("numpy")
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(7)
    series = [np.cumsum(rng.normal(size=size)) * 0.05 for size in (3000, 9000, 70000, 500)]
    jobs = [(x, effort) for x in series for effort in (0, 1)] * 2
    alone = [fit.encode_series_bounded(x, 0.02, effort=effort) for x, effort in jobs]
    with ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(lambda job: fit.encode_series_bounded(job[0], 0.02, effort=job[1]),
                                 jobs))
    assert together == alone


@pytest.mark.parametrize("call, error, message", [
    (lambda f, x: f.encode_bounded(list(x), 1.0), TypeError,
     "argument 'samples': 'list' object cannot be converted to 'ndarray"),
    (lambda f, x: f.encode_bounded(x.astype("f4"), 1.0), TypeError, "ndarray"),
    (lambda f, x: f.encode_bounded(x[::2], 1.0), ValueError, "contiguous"),
    (lambda f, x: f.encode_bounded(x), TypeError, "missing 1 required positional argument"),
    (lambda f, x: f.encode_bounded(x, 1.0, 0), TypeError, "takes 2 positional arguments"),
    (lambda f, x: f.encode_bounded(x, 1.0, speed=1), TypeError, "unexpected keyword argument"),
    (lambda f, x: f.encode_bounded(x, "1"), TypeError, "argument 'max_error'"),
    (lambda f, x: f.encode_bounded(x, 1.0, effort=2), ValueError, "effort must be 0"),
    (lambda f, x: f.encode_bounded(x, 1.0, effort=1.0), TypeError, "argument 'effort'"),
    (lambda f, x: f.encode_bounded(x, 1.0, mode=3), ValueError, "mode must be 0, 1, 2 or 255"),
    (lambda f, x: f.encode_bounded(x, 1.0, mode=-1), ValueError, "mode must be"),
    (lambda f, x: f.encode_bounded(x, 1.0, mode=2**70), ValueError, "mode must be"),
    (lambda f, x: f.encode_bounded(x, 1.0, preset_id=16), ValueError, "preset_id must be"),
    (lambda f, x: f.encode_series_bounded(x, -1.0), ValueError, "positive finite"),
    (lambda f, x: f.encode_series_bounded(x, 10**400), ValueError, "positive finite"),
    (lambda f, x: f.encode_series_bounded(x[:0], 1.0), ValueError, "empty"),
    (lambda f, x: f.check_packet(bytearray(14)), TypeError, "cannot be converted to 'bytes'"),
    (lambda f, x: f.check_packet(b"RO\x01"), ValueError, "malformed packet"),
])
def test_argument_errors(fit, call, error, message):
    np = pytest.importorskip("numpy")
    with pytest.raises(error, match=message):
        call(fit, np.arange(8.0))


def test_without_numpy_the_functions_say_so():
    result = run_python("""
        import sys
        sys.modules["numpy"] = None
        from orb_iot import _orb_iot_fit as m
        try:
            m.encode_bounded([1.0], 1.0)
        except ImportError as error:
            print("ImportError", "orb_iot._orb_iot_fit needs NumPy" in str(error))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError True"


def test_one_version_everywhere(fit):
    """The library's version at run time (through the capsule), the module's,
    the package's, its installed metadata's and the command line's agree."""
    import orb_iot

    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = ctypes.cast(get(fit._C_API, b"orb_iot._orb_iot_fit._C_API"),
                        ctypes.POINTER(ctypes.c_void_p * 7)).contents
    version_number = ctypes.CFUNCTYPE(ctypes.c_uint32)(table[5])()
    version_string = ctypes.CFUNCTYPE(ctypes.c_char_p)(table[6])().decode()
    major, minor, patch = map(int, version_string.split("."))
    assert version_number == major * 10000 + minor * 100 + patch
    assert orb_iot.__version__ == fit.__version__ == version_string
    try:
        assert metadata.version("orb_iot") == version_string
    except metadata.PackageNotFoundError:
        pass  # run from a build tree, not installed
    result = subprocess.run([sys.executable, "-m", "orb_iot", "--version"], capture_output=True,
                            text=True, check=True)
    assert result.stdout.split()[-1] == version_string
