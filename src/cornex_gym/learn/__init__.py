"""AlphaZero for any player count: a network that drives the search, self-play, training, evaluation.

- :mod:`cornex_gym.learn.heads`: what a network reads and writes (planes,
  the policy head's index from action ids, values by seat); NumPy only.
- :mod:`cornex_gym.learn.evaluator`: evaluators for the search; an exported
  network on ONNX Runtime (the ``net`` extra), so playing needs no PyTorch.
- :mod:`cornex_gym.learn.batches` and :mod:`cornex_gym.learn.gumbel`: searches
  run together under one evaluator, root noise, the Gumbel root.
- :mod:`cornex_gym.learn.play`: many games at once under one evaluator:
  self-play samples, matches, the network agent.
- :mod:`cornex_gym.learn.remote`: self-play on Ray actors for a learner in
  this process (the ``ray`` extra; the actors need no PyTorch).
- :mod:`cornex_gym.learn.net` and :mod:`cornex_gym.learn.train` (the
  ``learn`` extra, PyTorch): the residual network, ONNX export, and resumable
  training runs (``cornex-gym train``).

No board symmetry is used: the transpose of the board swaps the start corners
of the seats and so the turn order, and no rotation or reflection maps every
position of a 4-player game with start corners to one with the same rules.
"""
