// Placeholder: this unit's handlers are written by the operations team.
