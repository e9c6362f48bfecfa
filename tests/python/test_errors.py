import traceback

import pytest

import veq_sdk

# code -> (class, message)
CODE_TABLE = [
    (2, "ParameterOutOfRangeError",
     "Parameter value is outside the acceptable range. Check documentation for valid values."),
    (3, "NotInitializedError", "Handle must be initialized before calling this operation."),
    (4, "AudioConfigUnsupportedError", "Audio configuration (sample_rate, block_size) is not supported by the model"),
    (5, "AudioConfigMismatchError", "Audio block configuration differs from the one provided during initialization"),
    (6, "ProcessingNotAllowedError", "Processing is not allowed because the session has been terminated."),
    (7, "InternalError", "Internal error occurred. Contact support."),
    (100, "ModelInvalidError", "The model file is invalid or corrupted. Verify the file is correct."),
    (101, "ModelVersionUnsupportedError", "The model file version is not compatible with this SDK version."),
    (102, "FilePathInvalidError", "The file path is invalid."),
    (103, "FileSystemError",
     "The model file cannot be opened due to a filesystem error. Verify that the file exists."),
    (104, "ModelDataUnalignedError", "The model data is not aligned to 64 bytes."),
    (105, "ModelTypeUnsupportedError", "The model type is not supported by the requested API."),
    (8, "UnknownError", "Unknown error code: 8"),
    (99, "UnknownError", "Unknown error code: 99"),
    (4294967295, "UnknownError", "Unknown error code: -1"),
]

EXCEPTIONS = [
    ("ParameterOutOfRangeError", "(message)"), ("NotInitializedError", "(message)"),
    ("AudioConfigUnsupportedError", "(message)"), ("AudioConfigMismatchError", "(message)"),
    ("ProcessingNotAllowedError", "(message)"), ("InternalError", "(message)"), ("ParameterFixedError", "(message)"),
    ("ModelInvalidError", "(message)"), ("ModelVersionUnsupportedError", "(message)"),
    ("ModelTypeUnsupportedError", "(message)"), ("FilePathInvalidError", "(message)"),
    ("FileSystemError", "(message)"), ("ModelDataUnalignedError", "(message)"),
    ("ModelDownloadError", "(message, details)"), ("UnknownError", "(message, error_code)"),
]


@pytest.mark.parametrize("code, name, message", CODE_TABLE)
def test_return_code_maps_to_exception(hooks, code, name, message):
    with pytest.raises(getattr(veq_sdk, name)) as info:
        hooks._raise_for_code(code)
    exc = info.value
    assert type(exc) is getattr(veq_sdk, name)
    assert exc.message == message
    if name == "UnknownError":
        assert exc.args == (message, int(message.rsplit(" ", 1)[1]))
        assert exc.error_code == exc.args[1]
    else:
        assert exc.args == (message,)
        assert str(exc) == message


@pytest.mark.parametrize("code, name, message", CODE_TABLE)
def test_cause_is_a_note_beside_the_fixed_message(hooks, code, name, message):
    cause = "sample rate 7999 Hz is outside 8000-192000 Hz"
    with pytest.raises(getattr(veq_sdk, name)) as info:
        hooks._raise_for_code(code, cause)
    exc = info.value
    # Callers match on the class's fixed text: the cause never joins it.
    assert exc.message == message and exc.args[0] == message
    if name != "UnknownError":
        assert str(exc) == message
    assert exc.__notes__ == [cause]
    printed = "".join(traceback.format_exception(exc))
    assert printed.endswith(f"{name}: {str(exc)}\n{cause}\n")
    with pytest.raises(getattr(veq_sdk, name)) as info:
        hooks._raise_for_code(code)
    assert not hasattr(info.value, "__notes__")


def test_code_zero_is_success_and_code_one_a_panic(hooks):
    assert hooks._raise_for_code(0) is None
    with pytest.raises(BaseException) as info:
        hooks._raise_for_code(1)
    panic = info.value
    assert not isinstance(panic, Exception)
    assert "null pointer" in panic.args[0] and len(panic.args) == 1
    assert type(panic).__name__ not in veq_sdk.__all__
    assert not hasattr(veq_sdk, type(panic).__name__)


@pytest.mark.parametrize("name, signature", EXCEPTIONS)
def test_exception_classes(name, signature):
    cls = getattr(veq_sdk, name)
    assert cls.__bases__ == (Exception,)
    assert cls.__module__ == "veq_sdk" and cls.__qualname__ == name
    assert cls.__text_signature__ == signature
    assert cls.__doc__
    args = {"(message)": ("m",), "(message, details)": ("m", "d"), "(message, error_code)": ("m", -5)}[signature]
    exc = cls(*args)
    assert exc.args == args and exc.message == "m"
    with pytest.raises(cls) as info:
        raise exc
    assert info.value is exc
    with pytest.raises(TypeError):
        cls(message="m", **({} if len(args) == 1 else {"details" if "details" in signature else "error_code": args[1]}))
    with pytest.raises(TypeError):
        cls(5, *args[1:])
    with pytest.raises(TypeError):
        class Sub(cls):
            pass


def test_exception_argument_checks():
    with pytest.raises(OverflowError) as info:
        veq_sdk.UnknownError("m", 2**31)
    assert info.value.__notes__ == ["while processing 'error_code'"]
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'error_code'"):
        veq_sdk.UnknownError("m")
    e = veq_sdk.ModelDownloadError("Model download error: x", "x")
    assert e.details == "x" and e.args == ("Model download error: x", "x")
    with pytest.raises(AttributeError):
        e.message = "other"


def test_model_download_error_until_downloader(tmp_path):
    with pytest.raises(veq_sdk.ModelDownloadError) as info:
        veq_sdk.Model.download("sefra-l-16khz", tmp_path)
    exc = info.value
    assert exc.message == "Model download error: " + exc.details
    assert exc.args == (exc.message, exc.details)
