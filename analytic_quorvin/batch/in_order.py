"""Passing outcomes on in input order, whatever order they finish in.

Tasks are sent in input order and only a bounded number ahead of the first series not yet passed on,
so the outcomes held back here stay few; output files then do not depend on timing.
"""


class InOrder:
    """Takes (position, outcome) in any order and calls `emit(outcome)` in order of position."""

    def __init__(self, emit):
        self._emit = emit
        self._held = {}
        self.next_position = 0

    def add(self, position, outcome):
        self._held[position] = outcome
        while self.next_position in self._held:
            self._emit(self._held.pop(self.next_position))
            self.next_position += 1

    @property
    def held(self):
        """How many outcomes wait for an earlier one."""
        return len(self._held)

    def flush(self):
        """Pass on every held outcome in order of position, over the gaps (a batch cut short)."""
        for position in sorted(self._held):
            self._emit(self._held.pop(position))
