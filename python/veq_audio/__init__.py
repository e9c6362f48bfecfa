"""Enhancement of audio held in memory.

    from veq_audio import StreamingEnhancer
    enhancer = StreamingEnhancer(16000)        # live: chunks of any length, constant latency
    out = enhancer.process(chunk)

AudioFilter and FrameFilter wrap it in the shapes voice-agent frameworks give audio filters.
"""

from .adapters import AudioFilter, FrameFilter
from .stream import StreamingEnhancer

__all__ = ["AudioFilter", "FrameFilter", "StreamingEnhancer"]
