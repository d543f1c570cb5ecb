"""The module object itself: contents, signatures, backend_info, re-import,
the refusal of a second interpreter, the shared object's exports, and life
without NumPy.  None of these needs NumPy in the test process."""

import importlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import REPO


def run_python(code):
    """Runs code in a fresh interpreter with the same sys.path."""
    env_code = f"import sys; sys.path[:0] = {sys.path!r}\n" + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", env_code], capture_output=True, text=True,
                          timeout=120, cwd=REPO)


def test_module_contents(native):
    assert native.__name__ == "orb_iot._orb_iot_native"
    assert native.__doc__ == ""
    assert native.__all__ == ["encode_packet", "decode_packet", "backend_info"]
    assert native.__file__.endswith(".abi3.so")
    signatures = {
        "encode_packet": "(samples, *, mode, threshold, step, bands, adaptive, thr_min, "
                         "thr_max, alpha, k, preset_id)",
        "decode_packet": "(packet)",
        "backend_info": "()",
    }
    for name, signature in signatures.items():
        function = getattr(native, name)
        assert function.__text_signature__ == signature
        assert function.__doc__ is None
        assert function.__self__ is native
        assert function.__module__ == "orb_iot._orb_iot_native"


def test_package_reexports_the_functions(native):
    import orb_iot

    for name in native.__all__:
        assert getattr(orb_iot, name) is getattr(native, name)


def test_backend_info(native):
    info = native.backend_info()
    assert list(info) == ["backend", "origin", "native", "fallback_used", "module_name",
                          "compiled_extension"]
    assert info["native"] is True
    assert info["fallback_used"] is False
    assert info["compiled_extension"] is True
    assert info["module_name"] == "orb_iot._orb_iot_native"
    for key in ("backend", "origin"):
        assert info[key] and info[key] == info[key].lower()
    again = native.backend_info()
    assert again == info and again is not info
    with pytest.raises(TypeError, match=r"backend_info\(\) takes no arguments"):
        native.backend_info(1)


def test_reimport_returns_the_same_module(native):
    saved = sys.modules.pop("orb_iot._orb_iot_native")
    try:
        again = importlib.import_module("orb_iot._orb_iot_native")
        assert again is native
    finally:
        sys.modules["orb_iot._orb_iot_native"] = saved


# Runs inside the second interpreter, which shares the process (and so the
# already loaded shared object) with the first.
SUBINTERPRETER_CODE = """
import sys
sys.path[:0] = PATH
try:
    import orb_iot._orb_iot_native
    outcome = "imported"
except ImportError as error:
    outcome = "ImportError: " + str(error)
with open(OUTCOME_FILE, "w") as f:
    f.write(outcome)
"""


def test_second_interpreter_is_refused(tmp_path):
    outcome_file = tmp_path / "outcome.txt"
    code = (f"PATH = {sys.path!r}\nOUTCOME_FILE = {str(outcome_file)!r}\n"
            + SUBINTERPRETER_CODE)
    result = run_python(f"""
        try:
            import _testcapi
        except ImportError:
            print("NO-TESTCAPI")
            raise SystemExit(0)
        import orb_iot._orb_iot_native as first
        _testcapi.run_in_subinterp({code!r})
        # The first interpreter keeps its working module.
        print(first.backend_info()["native"])
    """)
    assert result.returncode == 0, result.stderr
    if "NO-TESTCAPI" in result.stdout:
        pytest.skip("this interpreter has no _testcapi.run_in_subinterp")
    outcome = outcome_file.read_text()
    assert outcome.startswith("ImportError: ") and "sub-interpreters" in outcome
    assert result.stdout.strip() == "True"


def test_without_numpy_import_and_backend_info_work():
    # A None entry in sys.modules makes every import of numpy fail, as if it
    # were not installed (and it may truly be missing here).
    result = run_python("""
        import sys
        sys.modules["numpy"] = None
        import orb_iot
        from orb_iot import _orb_iot_native as m
        print(m.backend_info()["native"])
        packet = bytes.fromhex("534f014303000000a0410a004000e0e3")
        settings = dict(mode=1, threshold=0.05, step=0.0, bands=(1.0, 2.0, 4.0),
                        adaptive=True, thr_min=0.001, thr_max=1.0, alpha=0.95, k=0.15,
                        preset_id=0)
        for call in (lambda: m.decode_packet(packet),
                     lambda: m.encode_packet([1.0], **settings)):
            try:
                call()
            except ImportError as error:
                print("ImportError", "NumPy" in str(error))
        try:
            m.encode_packet()
        except TypeError as error:
            print("TypeError")  # argument binding needs no NumPy
        try:
            m.decode_packet(b"short")
        except RuntimeError as error:
            print(error)  # nor does a packet that fails to unpack
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:5] == [
        "True", "ImportError True", "ImportError True", "TypeError", "native unpack failed"]


def test_shared_object_exports_thirteen_functions(native):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", native.__file__],
                             capture_output=True, text=True, check=True).stdout
    exported = sorted(line.split()[-1] for line in listing.splitlines() if line.strip())
    presets = ["accelerometer", "current", "flow", "generic", "gps_track", "pressure",
               "temperature", "vibration", "voltage"]
    assert exported == sorted(["PyInit__orb_iot_native", "orb_iot_encode", "orb_iot_decode",
                               "orb_iot_compression_ratio"]
                              + ["orb_iot_preset_" + p for p in presets])
