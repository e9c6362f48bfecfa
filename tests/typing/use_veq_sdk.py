"""Type-checked, never run: the installed module's stubs must let strict mypy accept ordinary use
(scripts/test runs `mypy --strict` on this file after `pip install .`)."""

import asyncio

import numpy as np
import numpy.typing as npt

import veq_sdk


def enhance_block(path: str, block: npt.NDArray[np.float32]) -> tuple[npt.NDArray[np.float32], int]:
    model = veq_sdk.Model.from_file(path)
    config = veq_sdk.ProcessorConfig.optimal(model, sample_rate=48000)
    config.block_size = model.get_optimal_block_size(config.sample_rate)
    processor = veq_sdk.Processor(model, config, veq_sdk.OtelConfig(False))
    context = processor.get_context()
    context.set_parameter(veq_sdk.ProcessorParameter.EnhancementLevel, 0.8)
    level: float = context.get_parameter(veq_sdk.ProcessorParameter.EnhancementLevel)
    assert 0.0 <= level <= 1.0
    return processor.process(block), context.get_audio_delay()


def detect(model: veq_sdk.Model, block: npt.NDArray[np.float32]) -> bool:
    vad = veq_sdk.Vad(model, veq_sdk.ProcessorConfig.optimal(model))
    vad.process(block)
    context = vad.get_context()
    context.set_parameter(veq_sdk.VadParameter.Sensitivity, 0.5)
    return context.is_speech_detected() and context.raw_vad_probability() > 0.5


def analyze(model: veq_sdk.Model, audio: npt.NDArray[np.float32]) -> list[float]:
    collector, analyzer = veq_sdk.analyzer_pair(model)
    collector.initialize(veq_sdk.ProcessorConfig(16000, 160))
    collector.buffer(audio[:160])
    first = analyzer.analyze_buffered().risk_score
    return [first] + [r.noise for r in veq_sdk.FileAnalyzer(model).analyze(audio, 16000, step_samples=8000)]


async def enhance_async(model: veq_sdk.Model, block: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    processor = veq_sdk.ProcessorAsync(model)
    await processor.initialize_async(veq_sdk.ProcessorConfig.optimal(model))
    out = await processor.process_async(block)
    path: str = await veq_sdk.Model.download_async("model-id", "/tmp")
    del path
    return out


def describe(error: Exception) -> str:
    if isinstance(error, veq_sdk.ModelDownloadError):
        return f"{error.message}: {error.details}"
    if isinstance(error, veq_sdk.UnknownError):
        return f"{error.message} ({error.error_code})"
    if isinstance(error, (veq_sdk.ModelInvalidError, veq_sdk.ProcessingNotAllowedError)):
        return error.message
    return str(error)


def versions() -> str:
    return f"{veq_sdk.get_sdk_version()} reads model format {veq_sdk.get_compatible_model_version()}"


if __name__ == "__main__":
    asyncio.run(enhance_async(veq_sdk.Model.from_file("m.veqmodel"), np.zeros(160, dtype=np.float32)))
